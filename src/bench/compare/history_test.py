"""Tests of `vexa-bench history`: filing result files by commit and listing a corpus's trend."""

import copy
import hashlib
import json
import os
import subprocess
import unittest
from html.parser import HTMLParser
from pathlib import Path
from unittest import mock

import compare_testing
from compare_testing import fixture, run_main, scaled

import history

GIT = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=m",
       "-c", "commit.gpgsign=false"]


class Elements(HTMLParser):
    """The attributes of every start tag of a page, by tag."""

    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def of(self, tag, cls):
        return [a for t, a in self.tags if t == tag and a.get("class") == cls]


class HistoryTest(compare_testing.TempFolder):
    """A git repository of three commits, a two-snapshot corpus and a history store."""

    def setUp(self):
        super().setUp()
        environment = mock.patch.dict(os.environ, {"XDG_DATA_HOME": str(self.folder / "data")})
        environment.start()
        self.addCleanup(environment.stop)
        self.repo = self.folder / "repo"
        self.repo.mkdir()
        self.git("init", "-q")
        self.commits = []
        for subject in ("first", "second", "third"):
            self.git("commit", "-q", "--allow-empty", "-m", subject)
            self.commits.append(self.git("rev-parse", "HEAD").strip())
        self.corpus = self.folder / "snapshots"
        self.corpus.mkdir()
        self.snapshots = {}
        for name in ("alpha", "beta"):
            path = self.corpus / f"{name}.json"
            path.write_text(json.dumps({"name": name}))
            self.snapshots[f"snapshots/{name}.json"] = (
                str(path), hashlib.sha256(path.read_bytes()).hexdigest())

    def git(self, *words):
        return subprocess.run([*GIT, "-C", str(self.repo), *words], check=True,
                              capture_output=True, text=True).stdout

    def records(self, made_by, factor=1.0, changed=(), **header):
        """The fixture's alpha and beta phases as made by `made_by`, timings times `factor`.

        `changed` lists (snapshot, phase) whose horizon and fingerprint differ.
        """
        kept = []
        for record in scaled(fixture("base.jsonl"), factor):
            if record["record"] == "header":
                record = copy.deepcopy(record)
                record["snapshots"] = [{"path": path, "size": 1, "sha256": sha}
                                       for path, sha in self.snapshots.values()]
                record.update({"commit": made_by, "dirty": False, "build_type": "RelWithDebInfo",
                               "allocator": "system"}, **header)
            elif record["record"] == "phase":
                if record["snapshot"] not in self.snapshots:
                    continue
                name = record["snapshot"]
                record["snapshot"], record["sha256"] = self.snapshots[name]
                if (name, record["phase"]) in changed:
                    record["result"]["horizon_cycles"] += 8
                    record["result"]["row_fingerprint"] = "ffffffffffffffff"
            elif record["record"] == "failure":
                continue
            kept.append(record)
        return kept

    def add(self, *files, expect=0):
        status, out, err = run_main("history", "add", *files)
        self.assertEqual(status, expect, err)
        return out, err

    def listing(self, *words, expect=0):
        status, out, err = run_main("history", str(self.corpus), "--repo", str(self.repo), *words)
        self.assertEqual(status, expect, err)
        return out

    def rows(self, text):
        """The table rows of a text listing by short commit: their cells split on 2+ spaces."""
        found = {}
        for line in text.splitlines():
            cells = [c for c in line.strip().split("  ") if c]
            if cells and cells[0] in [c[:12] for c in self.commits]:
                found[cells[0]] = [c.strip() for c in cells]
        return found

    def file_three(self, second=None, third=None, changed=()):
        """Files a result per commit: outputs `changed` from the second on, the third 2x slower."""
        files = [self.write("1.jsonl", self.records(self.commits[0])),
                 self.write("2.jsonl", self.records(self.commits[1], changed=changed,
                                                    **(second or {}))),
                 self.write("3.jsonl", self.records(self.commits[2], 2.0, changed=changed,
                                                    **(third or {})))]
        self.add(*files)


class AddTest(HistoryTest):
    def test_files_one_file_per_commit_and_corpus(self):
        path = self.write("1.jsonl", self.records(self.commits[0]))
        out, _ = self.add(path)
        digest = history.corpus_digest(self.snapshots.values())
        stored = (self.folder / "data" / "vexa-bench" / "history" /
                  f"{self.commits[0]}-{digest}.jsonl")
        self.assertEqual(out, f"filed {path}: commit {self.commits[0]}, corpus {digest} "
                              f"(2 snapshots): {stored}\n")
        self.assertEqual(stored.read_text(), Path(path).read_text())
        out, _ = self.add(path)
        self.assertTrue(out.startswith(f"replaced {path}:"))
        self.assertEqual(len(list(stored.parent.iterdir())), 1)

    def test_refuses_dirty_and_commitless_files(self):
        cases = [
            ({"dirty": True}, f"made by a build of commit {self.commits[0]} with uncommitted "
                              "changes; --allow-dirty files it anyway, marked dirty"),
            ({"commit": None}, "the header names no commit; a result is filed under the commit "
                               "of the build that made it"),
        ]
        for header, message in cases:
            with self.subTest(header=header):
                good = self.write("good.jsonl", self.records(self.commits[1]))
                bad = self.write("bad.jsonl", self.records(self.commits[0], **header))
                _, err = self.add(good, bad, expect=2)
                self.assertEqual(err, f"vexa-bench history: {bad}: {message}\n")
                # Nothing is filed when any file is refused.
                self.assertFalse((self.folder / "data" / "vexa-bench" / "history").exists())

    def test_allow_dirty_files_and_marks(self):
        path = self.write("1.jsonl", self.records(self.commits[0], dirty=True))
        out, _ = self.add(path, "--allow-dirty")
        self.assertIn(f"commit {self.commits[0]}, dirty, corpus", out)
        row = self.rows(self.listing())[self.commits[0][:12]]
        self.assertEqual(row[-1], "dirty")

    def test_ab_prefix_stands_for_both_files(self):
        prefix = self.folder / "ab"
        self.write("ab.base.jsonl", self.records(self.commits[0]))
        self.write("ab.new.jsonl",
                   self.records(self.commits[1], changed=[("snapshots/beta.json", 7)]))
        out, _ = self.add(str(prefix))
        self.assertEqual(len(out.splitlines()), 2)
        self.assertEqual(sorted(self.rows(self.listing())),
                         sorted(c[:12] for c in self.commits[:2]))


class ListTest(HistoryTest):
    def test_lists_in_git_order_with_outputs_and_speed(self):
        self.file_three(changed=[("snapshots/alpha.json", 2), ("snapshots/beta.json", 7)])
        text = self.listing()
        digest = history.corpus_digest(self.snapshots.values())
        self.assertIn(f"corpus {digest} (2 snapshots), commits of HEAD in {self.repo}: 3 with "
                      "stored results", text)
        rows = self.rows(text)
        first, second, third = (rows[c[:12]] for c in self.commits)
        self.assertEqual(list(rows), [c[:12] for c in self.commits])
        # commit, subject, outputs, horizon, ms, ratio, CI, speed
        self.assertEqual(first[1:3] + first[5:8], ["first", "-", "-", "-", "-"])
        self.assertEqual(second[1:3], ["second", "2"])
        self.assertEqual(second[7], "no change")
        self.assertEqual(third[1:3], ["third", "0"])
        self.assertEqual(third[5], "2.000")
        self.assertRegex(third[7], r"^\d+ slower$")
        self.assertGreater(float(second[3]), float(first[3]))
        self.assertAlmostEqual(float(third[4]), 2 * float(second[4]), delta=0.002)

    def test_since_lists_only_the_later_commits(self):
        self.file_three(changed=[("snapshots/alpha.json", 2)])
        rows = self.rows(self.listing("--since", self.commits[0]))
        self.assertEqual(list(rows), [c[:12] for c in self.commits[1:]])
        # The first listed commit has nothing before it to compare with.
        self.assertEqual(rows[self.commits[1][:12]][2], "-")

    def test_other_corpus_and_foreign_commits(self):
        self.add(self.write("x.jsonl", self.records("abcdef1234567")))
        self.file_three()
        text = self.listing()
        self.assertIn("stored results of commits not in the history of HEAD: abcdef1234567", text)
        (self.corpus / "alpha.json").write_text("{}")
        self.assertIn(": 0 with stored results", self.listing())

    def test_build_or_machine_change_is_marked_and_not_joined(self):
        cases = [
            ("flags", {"flags": "-O3"}, "flags: -O2 -g -> -O3"),
            ("allocator", {"allocator": "mimalloc"}, "allocator: system -> mimalloc"),
            ("machine", {"machine": {"cpu": "Other CPU", "cores": 4}},
             "machine: AMD EPYC 7B13, 16 cores -> Other CPU, 4 cores"),
        ]
        for name, header, change in cases:
            with self.subTest(name):
                self.file_three(second=header)
                rows = self.rows(self.listing())
                for commit in self.commits[1:]:
                    row = rows[commit[:12]]
                    self.assertEqual(row[5:], ["-", "-", "not joined: the build or machine changed",
                                               f"build or machine changed ({change})"]
                                     if commit == self.commits[1] else row[5:])
                # The third is back to the first's build: marked too, the change reversed.
                third = rows[self.commits[2][:12]]
                self.assertEqual(third[5], "-")
                self.assertTrue(third[-1].startswith("build or machine changed"))
                document = json.loads(self.listing("--format", "json"))
                self.assertEqual([c["ratio"] for c in document["commits"]], [None, None, None])
                # Each commit stands alone in the trends: a dashed line before the second
                # and the third, no line joining any two points.
                elements = Elements()
                elements.feed(self.listing("--format", "html"))
                charts = elements.of("svg", "trend")
                self.assertEqual([m["data-commit"] for m in elements.of("line", "build-change")],
                                 [c[:12] for c in self.commits[1:]] * len(charts))
                self.assertEqual([t for t, _ in elements.tags if t == "polyline"], [])

    def test_usage_errors(self):
        cases = [
            (["add"], "history add needs result files"),
            ([str(self.corpus), "--allow-dirty"], "--allow-dirty belongs to history add"),
            (["add", "x.jsonl", "--since", "HEAD"], "--since belongs to listing a corpus"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                status, _, err = run_main("history", *words)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
        status, _, err = run_main("history", str(self.corpus), "--repo", str(self.folder))
        self.assertEqual(status, 2)
        self.assertIn("vexa-bench history: git log HEAD in", err)


class FormatTest(HistoryTest):
    def setUp(self):
        super().setUp()
        self.file_three(changed=[("snapshots/alpha.json", 2)])

    def test_json_and_markdown(self):
        document = json.loads(self.listing("--format", "json"))
        self.assertEqual([c["commit"] for c in document["commits"]], self.commits)
        self.assertEqual([c["outputs_changed"] for c in document["commits"]], [None, 1, 0])
        alpha = self.snapshots["snapshots/alpha.json"][0]
        self.assertEqual(document["commits"][1]["changed_phases"],
                         [{"snapshot": alpha, "phase": 2, "options": ""}])
        self.assertAlmostEqual(document["commits"][2]["ratio"], 2.0, places=3)
        markdown = self.listing("--format", "md")
        self.assertTrue(markdown.startswith("# vexa-bench history\n"))
        self.assertIn("| commit | subject | outputs |", markdown)
        self.assertIn(f"| {self.commits[1][:12]} | second | **1** |", markdown)

    def test_html_draws_a_point_per_commit_and_marks_output_changes(self):
        output = self.folder / "history.html"
        self.assertEqual(self.listing("--format", "html", "-o", str(output)), "")
        page = output.read_text()
        self.assertNotIn("http://", page.replace('xmlns="http://www.w3.org/2000/svg"', ""))
        elements = Elements()
        elements.feed(page)
        figures = elements.of("figure", "history")
        # The corpus, then every phase of alpha and beta.
        self.assertEqual(len(figures), 1 + 6)
        charts = elements.of("svg", "trend")
        self.assertEqual(len(charts), 2 * len(figures))
        points = elements.of("circle", "point")
        short = [c[:12] for c in self.commits]
        self.assertEqual([p["data-commit"] for p in points], short * len(charts))
        markers = [m["data-commit"] for m in elements.of("line", "outputs-changed")]
        # Both corpus charts and both charts of alpha's phase 2 mark the second commit only.
        self.assertEqual(markers, [short[1]] * 4)
        self.assertEqual(elements.of("line", "build-change"), [])
        # One build throughout: one unbroken line per chart.
        self.assertEqual(len([t for t, _ in elements.tags if t == "polyline"]), len(charts))
        self.assertIn("<style>", page)


if __name__ == "__main__":
    unittest.main()
