"""Result files filed by commit, and one corpus's trend over the commits of a checkout.

    vexa-bench history add RESULTS... [--allow-dirty]
    vexa-bench history CORPUS... [--since REV] [--repo DIR] [--format text|md|html|json] [-o FILE]

`add` stores each result file (of `vexa-bench run`, or one of the two files of
`ab`) under the commit its header names, one file per commit and corpus in
$XDG_DATA_HOME/vexa-bench/history (~/.local/share by default); a corpus is
named by a digest of its snapshots' paths and contents. Listing a corpus walks
the commits in git order and says, per commit with a stored result, how many
phase outputs changed against the commit listed before, the schedules'
horizons, and the speed. Timings are only ever set side by side within one
build configuration on one machine: where those change, the ratio is left out.
"""

import dataclasses
import hashlib
import html
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy import stats

import ab
import atomic_file
import compare

# A commit as headers name it; anything else has no place in a file name.
COMMIT = re.compile(r"[0-9a-f]{7,40}")
# Hex digits of the corpus digest that name a stored file.
DIGEST_LENGTH = 16
# Build options and machine fields whose change keeps timings apart.
BUILD_FIELDS = ("build_type", "allocator", "flags", "compiler")
CHART_WIDTH, CHART_HEIGHT = 720, 200
MARGIN_LEFT, MARGIN_RIGHT, MARGIN_TOP, MARGIN_BOTTOM = 64, 16, 14, 58


@dataclasses.dataclass
class Entry:
    """One stored result file of the corpus."""

    commit: str  # as its header names it
    path: Path
    results: "compare.Results"


@dataclasses.dataclass
class Point:
    """One listed commit: its result file and what changed since the commit listed before."""

    commit: str  # full hash
    subject: str
    results: "compare.Results"
    build_change: str      # "" when the build options and machine are the neighbour's
    outputs_changed: int | None  # None for the first listed commit
    changed_phases: set    # (snapshot, phase, options) of the phases whose outputs changed
    horizon: float | None  # geometric mean of the horizons
    speed_ms: float | None  # geometric mean of the schedule+codegen medians
    ratio: float | None    # against the commit listed before, when judged
    low: float | None
    high: float | None
    verdict: str           # compare's phase verdicts summed up, or why there is none

    @property
    def dirty(self):
        """Whether the result came from a build of a tree with uncommitted changes."""
        return bool(self.results.header.get("dirty"))


@dataclasses.dataclass
class History:
    """Everything a history report shows."""

    digest: str
    snapshots: int
    repo: str
    since: str | None
    points: list
    off_history: list  # stored commits not among HEAD's ancestors
    alpha: float
    threshold: float


# --- The store --------------------------------------------------------------

def store_folder():
    """Where results are filed: beside the stored baselines, as vexa-bench keeps them."""
    return compare.baselines_folder().parent / "history"


def corpus_digest(snapshots):
    """The digest of a corpus: its (path, sha256) pairs, sorted."""
    text = json.dumps(sorted([path, sha] for path, sha in snapshots))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:DIGEST_LENGTH]


def header_snapshots(header):
    """(path, sha256) of every snapshot the run could read."""
    return [(s["path"], s["sha256"]) for s in header["snapshots"] if s["sha256"]]


def file_sha256(path):
    """The sha256 of a file's bytes."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError as error:
        raise compare.InputError(f"cannot read {path}: {error}") from error
    return digest.hexdigest()


def corpus_snapshots(paths):
    """(path, sha256) of the snapshots `paths` stand for, found as vexa-bench run finds them."""
    return [(path, file_sha256(path)) for path in ab.find_snapshots(paths)]


def stored_name(commit, digest):
    """The stored file of one commit and corpus."""
    return f"{commit}-{digest}.jsonl"


def result_files(paths):
    """The files `add` reads: an ab prefix stands for its base and new files."""
    files = []
    for path in paths:
        sides = [f"{path}.{side}.jsonl" for side in ab.SIDES]
        if not os.path.exists(path) and all(os.path.isfile(side) for side in sides):
            files += sides
        else:
            files.append(path)
    return files


def add_results(paths, allow_dirty):
    """Files each result file under its commit; returns the lines that say where."""
    read = [(path, compare.read_results(path)) for path in result_files(paths)]
    # All are checked before any is filed: a refused file leaves the store as it was.
    for path, results in read:
        commit, dirty = results.header["commit"], results.header.get("dirty")
        if commit is None:
            raise compare.InputError(f"{path}: the header names no commit; a result is filed "
                                     "under the commit of the build that made it")
        if not COMMIT.fullmatch(commit):
            raise compare.InputError(f"{path}: the header's commit {commit} is not a commit hash")
        if dirty and not allow_dirty:
            raise compare.InputError(f"{path}: made by a build of commit {commit} with "
                                     "uncommitted changes; --allow-dirty files it anyway, "
                                     "marked dirty")
        if not header_snapshots(results.header):
            raise compare.InputError(f"{path}: the header lists no snapshot that was read")
    folder = store_folder()
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise compare.InputError(f"cannot make {folder}: {error}") from error
    lines = []
    for path, results in read:
        for warning in results.warnings:
            compare.warn(f"vexa-bench history: {warning}")
        snapshots = header_snapshots(results.header)
        digest = corpus_digest(snapshots)
        target = folder / stored_name(results.header["commit"], digest)
        replaced = target.exists()
        atomic_file.write_file_atomically(target, Path(path).read_bytes())
        mark = ", dirty" if results.header.get("dirty") else ""
        lines.append(f"{'replaced' if replaced else 'filed'} {path}: commit "
                     f"{results.header['commit']}{mark}, corpus {digest} ({len(snapshots)} "
                     f"snapshots): {target}")
    return lines


def stored_entries(digest):
    """The stored results of the corpus `digest`, by the commit their header names."""
    folder = store_folder()
    entries = {}
    for path in sorted(folder.glob(f"*-{digest}.jsonl")):
        results = compare.read_results(path)
        commit = results.header["commit"]
        entries[commit] = Entry(commit, path, results)
    return entries


# --- Git ----------------------------------------------------------------------

def git_commits(repo, since):
    """(full hash, subject) of HEAD's history (or since..HEAD), parents first."""
    revisions = f"{since}..HEAD" if since else "HEAD"
    command = ["git", "-C", repo, "log", "--topo-order", "--reverse", "--format=%H%x09%s",
               revisions, "--"]
    try:
        run = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise compare.InputError(f"cannot run git: {error}") from error
    if run.returncode != 0:
        raise compare.InputError(f"git log {revisions} in {repo}: "
                                 f"{run.stderr.strip() or f'exit status {run.returncode}'}")
    commits = []
    for line in run.stdout.splitlines():
        commit, _, subject = line.partition("\t")
        commits.append((commit, subject))
    return commits


def matched_entries(commits, entries):
    """(full hash, subject, entry) of every commit with a stored result, in git order."""
    matched = []
    for commit, subject in commits:
        # The longest commit name that fits stands for the commit.
        fitting = [name for name in entries if commit.startswith(name)]
        if fitting:
            matched.append((commit, subject, entries[max(fitting, key=len)]))
    return matched


# --- One commit against the one before ----------------------------------------

def build_options(header):
    """What the build and the machine of a result were, field by field."""
    options = {name: header.get(name) for name in BUILD_FIELDS}
    machine = header["machine"]
    options["machine"] = f"{machine['cpu']}, {machine['cores']} cores"
    return options


def build_change(before, after):
    """Which build options or machine fields differ, as "field: a -> b; ...", or ""."""
    a, b = build_options(before.header), build_options(after.header)
    return "; ".join(f"{name}: {a[name] if a[name] is not None else 'unknown'} -> "
                     f"{b[name] if b[name] is not None else 'unknown'}"
                     for name in a if a[name] != b[name])


def horizon_mean(results):
    """The geometric mean of the phases' horizons, None without a positive one."""
    horizons = [r["result"]["horizon_cycles"] for r in results.phases.values()
                if r["result"]["horizon_cycles"] > 0]
    return compare.geometric_mean(horizons)


def median_ms(record):
    """The median schedule+codegen time of a phase record, None without samples."""
    samples = record["samples"]["schedule_codegen_ms"]
    return float(np.median(samples)) if samples else None


def speed_mean(results):
    """The geometric mean of the phases' schedule+codegen medians, None without timings."""
    medians = [m for m in map(median_ms, results.phases.values()) if m is not None and m > 0]
    return compare.geometric_mean(medians)


def speed_summary(speed):
    """compare's phase verdicts of one step, summed up as one cell."""
    if not speed.judged:
        return f"not judged: {speed.reason}"
    if speed.unjudged:
        return f"no verdict: {speed.unjudged}"
    verdicts = [e.verdict for e in speed.entries]
    counted = [f"{verdicts.count(v)} {v}" for v in ("slower", "faster") if verdicts.count(v)]
    return ", ".join(counted) or "no change"


def history_points(matched, alpha, threshold):
    """One Point per matched commit, each against the commit listed before it."""
    points = []
    for commit, subject, entry in matched:
        results = entry.results
        point = Point(commit, subject, results, "", None, set(), horizon_mean(results),
                      speed_mean(results), None, None, None, "-")
        if points:
            before = points[-1].results
            outputs = compare.compare_outputs(before, results)
            changed = [e for e in outputs if e.status not in compare.UNCHANGED_STATUSES]
            point.outputs_changed = len(changed)
            point.changed_phases = {(e.snapshot, e.phase, e.options) for e in changed}
            point.build_change = build_change(before, results)
            if point.build_change:
                point.verdict = "not joined: the build or machine changed"
            else:
                speed = compare.compare_speed(before, results, alpha, threshold, False)
                point.ratio, point.low, point.high = (speed.geometric_mean, speed.low,
                                                      speed.high)
                point.verdict = speed_summary(speed)
        points.append(point)
    return points


def read_history(args):
    """The history of the corpus the command line names."""
    snapshots = corpus_snapshots(args.corpus)
    digest = corpus_digest(snapshots)
    entries = stored_entries(digest)
    repo = args.repo or os.getcwd()
    commits = git_commits(repo, args.since)
    everything = commits if args.since is None else git_commits(repo, None)
    ancestors = [commit for commit, _ in everything]
    off = sorted(name for name in entries
                 if not any(commit.startswith(name) for commit in ancestors))
    points = history_points(matched_entries(commits, entries), args.alpha, args.threshold)
    return History(digest, len(snapshots), repo, args.since, points, off, args.alpha,
                   args.threshold)


# --- Reports ------------------------------------------------------------------

def short(commit):
    """A commit as reports show it."""
    return commit[:12]


def notes(point):
    """The note cell of a commit: dirty, and a change of build or machine."""
    parts = (["dirty"] if point.dirty else []) + (
        [f"build or machine changed ({point.build_change})"] if point.build_change else [])
    return ("; ".join(parts), "warn") if parts else ""


def history_sections(history):
    """The report's sections: the corpus, then one row per listed commit."""
    scope = f"commits {history.since}..HEAD" if history.since else "commits of HEAD"
    lines = [f"corpus {history.digest} ({history.snapshots} snapshots), {scope} in "
             f"{history.repo}: {len(history.points)} with stored results",
             "outputs: phases whose outputs changed against the commit listed before; "
             "ratio: schedule+codegen median ratio to it, geometric mean over phases, with "
             f"its {compare.CONFIDENCE:.0%} bootstrap interval (p < {history.alpha:g}, "
             f"noise band {history.threshold:g})"]
    if history.off_history:
        lines.append("stored results of commits not in the history of HEAD: "
                     + ", ".join(history.off_history))
    rows = []
    for p in history.points:
        changed = "-" if p.outputs_changed is None else (
            (str(p.outputs_changed), "bad") if p.outputs_changed else "0")
        verdict_style = ("bad" if "slower" in p.verdict else "good" if "faster" in p.verdict
                         else "warn" if p.verdict.startswith(("not", "no verdict")) else "")
        rows.append([short(p.commit), p.subject, changed, compare.number(p.horizon, 1),
                     compare.number(p.speed_ms), compare.number(p.ratio),
                     "-" if p.low is None else
                     f"[{compare.number(p.low)}, {compare.number(p.high)}]",
                     (p.verdict, verdict_style) if verdict_style else p.verdict, notes(p)])
    headers = ["commit", "subject", "outputs", "horizon", "ms", "ratio", "95% CI", "speed",
               "note"]
    return [compare.Section("History", lines, headers, rows, "llrrrrrll")]


def phase_order(key):
    """Sorts (snapshot, phase, options) with a whole-snapshot failure (phase None) first."""
    snapshot, phase, options = key
    return snapshot, -1 if phase is None else phase, options


def history_document(history):
    """The whole history as one JSON value."""
    commits = []
    for p in history.points:
        changed = sorted(p.changed_phases, key=phase_order)
        commits.append({
            "commit": p.commit, "subject": p.subject, "result_commit": p.results.header["commit"],
            "dirty": p.dirty, "build": build_options(p.results.header),
            "build_change": p.build_change or None, "outputs_changed": p.outputs_changed,
            "changed_phases": [{"snapshot": s, "phase": ph, "options": o} for s, ph, o in changed],
            "horizon_geometric_mean": compare.finite(p.horizon),
            "speed_ms": compare.finite(p.speed_ms), "ratio": compare.finite(p.ratio),
            "low": compare.finite(p.low), "high": compare.finite(p.high), "speed": p.verdict})
    return {"tool": "vexa-bench history", "corpus": history.digest,
            "snapshots": history.snapshots, "repo": history.repo, "since": history.since,
            "alpha": history.alpha, "threshold": history.threshold,
            "off_history": history.off_history, "commits": commits}


# --- HTML: plain SVG charts ---------------------------------------------------

def median_interval(samples):
    """A distribution-free 95% interval of the median: order statistics of a binomial."""
    values = np.sort(np.asarray(samples, float))
    n = len(values)
    k = int(stats.binom.ppf((1 - compare.CONFIDENCE) / 2, n, 0.5))
    # x_(k) .. x_(n-k+1), 1-based; the widest there is for few samples.
    low_index, high_index = max(k - 1, 0), min(n - k, n - 1)
    return float(values[low_index]), float(values[high_index])


def svg_number(value):
    """A coordinate, short and the same from run to run."""
    return f"{value:.1f}"


def chart(title, labels, series, marked, breaks, y_label):
    """A trend over the listed commits as plain SVG.

    `series` is one (value, low, high) or None per commit; the line is broken
    at every index of `breaks` (a change of build or machine), and every index
    of `marked` (outputs changed) gets a vertical marker.
    """
    values = [v for s in series if s for v in s if v is not None]
    if not values:
        return ""
    top, bottom = max(values), min(values)
    if top == bottom:
        top, bottom = top * 1.05 + 1e-9, bottom * 0.95
    span = top - bottom
    top, bottom = top + 0.08 * span, max(bottom - 0.08 * span, 0.0)
    inner_w = CHART_WIDTH - MARGIN_LEFT - MARGIN_RIGHT
    inner_h = CHART_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM
    step = inner_w / max(len(labels), 1)

    def x(i):
        return MARGIN_LEFT + step * (i + 0.5)

    def y(v):
        return MARGIN_TOP + inner_h * (top - v) / (top - bottom)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" class="trend" width="{CHART_WIDTH}" '
           f'height="{CHART_HEIGHT}" viewBox="0 0 {CHART_WIDTH} {CHART_HEIGHT}" '
           f'role="img" aria-label="{html.escape(title)}">',
           f'<rect x="{MARGIN_LEFT}" y="{MARGIN_TOP}" width="{inner_w}" height="{inner_h}" '
           'fill="none" stroke="#ccc"/>']
    for tick in np.linspace(bottom, top, 5):
        out.append(f'<text x="{MARGIN_LEFT - 4}" y="{svg_number(y(tick) + 4)}" '
                   f'text-anchor="end" font-size="10">{tick:.3g}</text>')
    out.append(f'<text x="12" y="{MARGIN_TOP + inner_h / 2:.1f}" font-size="10" '
               f'transform="rotate(-90 12 {MARGIN_TOP + inner_h / 2:.1f})" '
               f'text-anchor="middle">{html.escape(y_label)}</text>')
    for i in sorted(breaks):
        edge = svg_number(x(i) - step / 2)
        out.append(f'<line class="build-change" data-commit="{labels[i]}" x1="{edge}" '
                   f'x2="{edge}" y1="{MARGIN_TOP}" y2="{MARGIN_TOP + inner_h}" stroke="#a16207" '
                   'stroke-dasharray="4 3"><title>build or machine changed</title></line>')
    for i in sorted(marked):
        out.append(f'<line class="outputs-changed" data-commit="{labels[i]}" '
                   f'x1="{svg_number(x(i))}" x2="{svg_number(x(i))}" y1="{MARGIN_TOP}" '
                   f'y2="{MARGIN_TOP + inner_h}" '
                   'stroke="#b91c1c" stroke-width="1.5" opacity="0.6">'
                   f'<title>{labels[i]}: outputs changed</title></line>')
    segment = []
    for i, s in enumerate(series):
        if i in breaks or s is None:
            if len(segment) > 1:
                out.append(f'<polyline fill="none" stroke="#555" points="{" ".join(segment)}"/>')
            segment = []
        if s is not None:
            segment.append(f"{svg_number(x(i))},{svg_number(y(s[0]))}")
    if len(segment) > 1:
        out.append(f'<polyline fill="none" stroke="#555" points="{" ".join(segment)}"/>')
    for i, s in enumerate(series):
        if s is None:
            continue
        value, low, high = s
        if low is not None and high is not None:
            out.append(f'<line class="interval" x1="{svg_number(x(i))}" x2="{svg_number(x(i))}" '
                       f'y1="{svg_number(y(low))}" y2="{svg_number(y(high))}" stroke="#555"/>')
        out.append(f'<circle class="point" data-commit="{labels[i]}" cx="{svg_number(x(i))}" '
                   f'cy="{svg_number(y(value))}" r="3" fill="#1f4e9c">'
                   f'<title>{labels[i]}: {value:.4g}</title></circle>')
    for i, label in enumerate(labels):
        base = MARGIN_TOP + inner_h + 10
        out.append(f'<text x="{svg_number(x(i))}" y="{base}" font-size="9" text-anchor="end" '
                   f'transform="rotate(-45 {svg_number(x(i))} {base})">{label}</text>')
    out.append("</svg>")
    return "".join(out)


def figure(title, charts, caption):
    """Charts side by side under a title."""
    return (f'<figure class="history" data-title="{html.escape(title)}">'
            f'<h3>{html.escape(title)}</h3>{"".join(charts)}'
            f"<figcaption>{html.escape(caption)}</figcaption></figure>")


def phase_keys(points):
    """Every (snapshot, phase, options) of any listed commit, sorted."""
    keys = {}
    for p in points:
        for record in p.results.phases.values():
            keys[record["snapshot"], record["phase"], record["options"]] = None
    return sorted(keys)


def phase_record(point, key):
    """The record of the phase `key` at a commit, or None."""
    for record in point.results.phases.values():
        if (record["snapshot"], record["phase"], record["options"]) == key:
            return record
    return None


def trend_figures(history):
    """The corpus's figure, then one per phase (at most compare.PLOTTED_PHASES)."""
    points = history.points
    labels = [short(p.commit) for p in points]
    breaks = {i for i, p in enumerate(points) if p.build_change}
    any_change = {i for i, p in enumerate(points) if p.outputs_changed}
    figures = [figure(
        f"corpus {history.digest}",
        [chart("schedule+codegen ms, geometric mean", labels,
               [None if p.speed_ms is None else (p.speed_ms, None, None) for p in points],
               any_change, breaks, "ms, geometric mean"),
         chart("horizon, geometric mean", labels,
               [None if p.horizon is None else (p.horizon, None, None) for p in points],
               any_change, breaks, "horizon cycles, geometric mean")],
        "left: schedule+codegen median per phase, geometric mean; right: horizon, geometric "
        "mean; red: outputs changed; dashed: build or machine changed (timings not joined)")]
    keys = phase_keys(points)
    for key in keys[:compare.PLOTTED_PHASES]:
        timings, horizons = [], []
        for p in points:
            record = phase_record(p, key)
            samples = record["samples"]["schedule_codegen_ms"] if record else []
            timings.append((median_ms(record), *median_interval(samples)) if samples else None)
            horizons.append((record["result"]["horizon_cycles"], None, None) if record else None)
        changed = {i for i, p in enumerate(points) if key in p.changed_phases}
        snapshot, phase, options = key
        figures.append(figure(
            compare.phase_label(snapshot, phase, options),
            [chart("schedule+codegen ms", labels, timings, changed, breaks, "ms, median"),
             chart("horizon", labels, horizons, changed, breaks, "horizon cycles")],
            "schedule+codegen median with its 95% interval; horizon; red: outputs changed"))
    if len(keys) > compare.PLOTTED_PHASES:
        figures.append(f"<p>the first {compare.PLOTTED_PHASES} of {len(keys)} phases are "
                       "drawn</p>")
    return figures


def render_html(history):
    """The report as one self-contained HTML page, in the look of compare's."""
    pieces = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
              "<title>vexa-bench history</title>", f"<style>{compare.CSS}</style></head><body>",
              "<h1>vexa-bench history</h1>"]
    for section in history_sections(history):
        pieces.append(f"<h2>{html.escape(section.title)}</h2>")
        pieces += [f"<p>{html.escape(line)}</p>" for line in section.lines]
        if section.rows:
            pieces.append(compare.html_table(section))
    pieces.append("<h2>Trends</h2>")
    pieces += trend_figures(history)
    pieces.append("</body></html>")
    return "\n".join(pieces) + "\n"


def render(history, form, colour=False):
    """The report in one of the formats."""
    if form == "json":
        return json.dumps(history_document(history), indent=2) + "\n"
    if form == "html":
        return render_html(history)
    if form == "md":
        return compare.sections_markdown("vexa-bench history", history_sections(history))
    return compare.sections_text(history_sections(history), colour)


# --- The command --------------------------------------------------------------

def add_parser(commands, shared):
    """Adds the history command to vexa-bench's comparison commands."""
    # Not `shared`: its --format describes compare's document, and no gate
    # fails a listing.
    del shared
    command = commands.add_parser(
        "history", help="file result files by commit, or list a corpus's trend",
        usage="vexa-bench history add RESULTS... [--allow-dirty]\n"
              "       vexa-bench history CORPUS... [--since REV] [--repo DIR] "
              "[--format text|md|html|json] [-o FILE]",
        description="`add` files result files (of run, or ab's PREFIX.base.jsonl and "
                    "PREFIX.new.jsonl; PREFIX stands for both) under the commit their header "
                    "names, in $XDG_DATA_HOME/vexa-bench/history (~/.local/share by default). "
                    "Otherwise lists the commits of HEAD, parents first, that have a stored "
                    "result of the corpus CORPUS (snapshot files or folders, matched by path "
                    "and content): outputs changed against the commit listed before, the "
                    "horizons' and timings' geometric means, and the speed ratio with "
                    "compare's verdict where the build options and machine stayed the same.")
    command.add_argument("paths", metavar="CORPUS", nargs="+",
                         help="snapshots, or folders searched for *.json; or `add` and result "
                              "files")
    command.add_argument("--format", choices=("text", "md", "html", "json"), default="text",
                         help="report format (default text); html draws each phase's trend")
    command.add_argument("--alpha", type=compare.probability, default=0.05,
                         help="significance level of the speed test (default 0.05)")
    command.add_argument("--threshold", type=compare.non_negative(float), default=0.02,
                         help="noise band of the speed ratio (default 0.02)")
    command.add_argument("--allow-dirty", action="store_true",
                         help="add: file results of builds with uncommitted changes, marked "
                              "dirty")
    command.add_argument("--since", metavar="REV", help="list only the commits REV..HEAD")
    command.add_argument("--repo", metavar="DIR",
                         help="the git checkout whose commits are listed (default the current "
                              "folder)")
    command.add_argument("-o", "--output", metavar="FILE",
                         help="write the report here instead of standard output")
    command.set_defaults(command_parser=command)


def check_arguments(parser, args):
    """Usage errors of the history command."""
    adding = args.paths[0] == "add"
    if adding and len(args.paths) == 1:
        parser.error("history add needs result files")
    if adding:
        for name, given in (("--since", args.since), ("--repo", args.repo),
                            ("-o", args.output)):
            if given is not None:
                parser.error(f"{name} belongs to listing a corpus, not to add")
    elif args.allow_dirty:
        parser.error("--allow-dirty belongs to history add")


def run_history(args):
    """Runs `history add` or the listing; returns the exit status."""
    check_arguments(args.command_parser, args)
    if args.paths[0] == "add":
        lines = add_results(args.paths[1:], args.allow_dirty)
        compare.write_output("".join(line + "\n" for line in lines))
        return 0
    args.corpus = args.paths
    history = read_history(args)
    colour = (args.format == "text" and args.output is None and sys.stdout is not None
              and sys.stdout.isatty())
    report = render(history, args.format, colour)
    if args.output:
        atomic_file.write_file_atomically(args.output, report)
    else:
        compare.write_output(report)
    return 0
