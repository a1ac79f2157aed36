"""A history page of three commits for the browser check, made with vexa-bench itself.

    python3 tests/browser/history_fixture.py --vexa-bench BUILD/src/bench/vexa-bench --folder DIR

Builds, as history_test.py does, a git repository of three commits and the
fixture's results of a two-snapshot corpus for each: the second commit changes
the outputs of one phase, the third is built with other flags. Files them with
`vexa-bench history add` in a store under DIR, writes DIR/history.html with
`vexa-bench history CORPUS --format html`, and prints what the page must show
as JSON.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "src" / "bench" / "compare"))

import compare  # noqa: E402
import history_test  # noqa: E402

ALPHA = "snapshots/alpha.json"
CHANGED_PHASE = 2
FLAGS = "-O3"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vexa-bench", required=True)
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()
    folder = Path(args.folder).resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    environment = {**os.environ, "XDG_DATA_HOME": str(folder / "data")}

    repo = folder / "repo"
    repo.mkdir()

    def git(*words):
        return subprocess.run([*history_test.GIT, "-C", str(repo), *words], check=True,
                              capture_output=True, text=True).stdout

    git("init", "-q")
    commits, subjects = [], ["first", "second", "third"]
    for subject in subjects:
        git("commit", "-q", "--allow-empty", "-m", subject)
        commits.append(git("rev-parse", "HEAD").strip())

    corpus = folder / "snapshots"
    corpus.mkdir()
    # The fixture's records, edited the way history_test.py edits them.
    maker = types.SimpleNamespace(snapshots={})
    for name in ("alpha", "beta"):
        path = corpus / f"{name}.json"
        path.write_text(json.dumps({"name": name}))
        maker.snapshots[f"snapshots/{name}.json"] = (
            str(path), hashlib.sha256(path.read_bytes()).hexdigest())

    def records(*words, **header):
        return history_test.HistoryTest.records(maker, *words, **header)

    changed = [(ALPHA, CHANGED_PHASE)]
    results = [records(commits[0]),
               records(commits[1], changed=changed),
               records(commits[2], 2.0, changed=changed, flags=FLAGS)]
    files = []
    for i, kept in enumerate(results):
        path = folder / f"{i + 1}.jsonl"
        path.write_text("".join(json.dumps(r) + "\n" for r in kept))
        files.append(str(path))
    subprocess.run([args.vexa_bench, "history", "add", *files], check=True, env=environment,
                   stdout=subprocess.DEVNULL)
    page = folder / "history.html"
    subprocess.run([args.vexa_bench, "history", str(corpus), "--repo", str(repo), "--format",
                    "html", "-o", str(page)], check=True, env=environment)
    print(json.dumps({
        "page": str(page),
        "commits": [c[:12] for c in commits],
        "subjects": subjects,
        "outputs_changed": 1,
        "build_change": 2,
        "changed_figure": compare.phase_label(maker.snapshots[ALPHA][0], CHANGED_PHASE, ""),
        "build_note": f"build or machine changed (flags: -O2 -g -> {FLAGS})",
    }))


if __name__ == "__main__":
    main()
