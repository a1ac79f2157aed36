"""Tests of make bench's tables: instructions per placement and the marked targets."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workload_tables as wt  # noqa: E402  pylint: disable=wrong-import-position

NEW_COMMIT = "vexa::PhaseProgramBuilder::commit(vexa::Placement&&)"
OLD_COMMIT = ("vexa::PhaseProgramBuilder::commit_timed_transfer(vexa::TransferRequest const&, "
              "unsigned int, vexa::PhaseTransferTiming const&)")


def counted(instructions, placements, commit="vexa::PhaseProgramBuilder::commit"):
    """A count_placements result."""
    return {"instructions": instructions, "placements": placements, "commit": commit}


def scaling(series, transfers, **sides):
    """A scaling workload with what callgrind counted on it, by side."""
    w = wt.Workload("scale-%s-%dk" % (series, transfers // 1000), series, wt.FULL_TILES,
                    transfers, series=series)
    w.counted = sides
    return w


class PlacementCountTest(unittest.TestCase):
    def test_commit_calls_of_either_interface(self):
        cases = [
            ("placement interface", {NEW_COMMIT: 3993, "vexa::other()": 7},
             (3993, "vexa::PhaseProgramBuilder::commit")),
            # A name that only begins like the new commit is the old one.
            ("before it", {OLD_COMMIT: 3818, "vexa::PhaseProgramBuilder::commit_x()": 1},
             (3818, "vexa::PhaseProgramBuilder::commit_timed_transfer")),
            # The new commit may call a function of the old name: counted once.
            ("both named", {NEW_COMMIT: 10, OLD_COMMIT: 10},
             (10, "vexa::PhaseProgramBuilder::commit")),
            ("overloads summed", {NEW_COMMIT: 4, "vexa::PhaseProgramBuilder::commit(int)": 2},
             (6, "vexa::PhaseProgramBuilder::commit")),
            ("none", {"vexa::PhaseProgramBuilder::finish() const": 1}, (0, None)),
        ]
        for name, calls, expected in cases:
            with self.subTest(name):
                self.assertEqual(wt.placement_count(calls), expected)

    def test_counted_workloads(self):
        full = [w.name for w in wt.placement_workloads(wt.workloads(False))]
        self.assertEqual(full, ["scale-mixed-2k", "scale-mixed-8k", "scale-mixed-32k",
                                "scale-multicast-2k", "scale-multicast-8k",
                                "scale-multicast-32k"])
        quick = [w.name for w in wt.placement_workloads(wt.workloads(True))]
        self.assertEqual(quick, ["scale-mixed-2k", "scale-multicast-2k"])


class PlacementSectionTest(unittest.TestCase):
    def rows(self, lines):
        """The table rows of a section as lists of cells, header first."""
        return [[c.strip() for c in line.strip("|").split("|")]
                for line in lines if line.startswith("|") and not line.startswith("|---")]

    def test_both_builds_against_the_targets(self):
        ws = [scaling("mixed", 2000, base=counted(63_000_000, 4000, "old"),
                      new=counted(32_000_000, 4000)),
              scaling("mixed", 8000, base=counted(147_200_000, 8000, "old"),
                      new=counted(44_000_000, 8000)),
              scaling("multicast", 32000, base=counted(8_448_000_000, 64000, "old"),
                      new=counted(1_024_000_000, 64000)),
              scaling("multicast", 8000, base={"error": "FAILED: no phase"},
                      new={"error": "nothing counted inside vexa::schedule_exchange_phase*"})]
        lines = wt.placement_section(ws, "176d73f (176d73f3f6a3)", 13, "")
        header, *rows = self.rows(lines)
        self.assertEqual(header[:2] + header[-3:], ["workload", "transfers", "ratio new/old",
                                                    "target", "verdict"])
        self.assertEqual(rows, [
            ["scale-mixed-2k", "2000", "4000", "15.8k", "4000", "8.0k", "0.508", "6.0k",
             "- (target from 8k)"],
            ["scale-mixed-8k", "8000", "8000", "18.4k", "8000", "5.5k", "0.299", "6.0k",
             "within (0.92x the target)"],
            ["scale-multicast-32k", "32000", "64000", "132.0k", "64000", "16.0k", "0.121",
             "15.0k", "**miss** (1.07x the target)"],
            ["scale-multicast-8k", "8000", "FAILED: no phase", "-",
             "nothing counted inside vexa::schedule_exchange_phase*", "-", "-", "15.0k", "-"]])
        text = "\n".join(lines)
        self.assertIn("pinned to CPU 13", text)
        self.assertIn("(old: `old`; new: `vexa::PhaseProgramBuilder::commit`)", text)
        self.assertIn("Old = 176d73f (176d73f3f6a3).", text)

    def test_without_a_base(self):
        ws = [scaling("mixed", 8000, new=counted(80_000_000, 8000))]
        lines = wt.placement_section(ws, "-", None, "no base commit given")
        [row] = self.rows(lines)[1:]
        self.assertEqual(row, ["scale-mixed-8k", "8000", "-", "-", "8000", "10.0k", "-", "6.0k",
                               "**miss** (1.67x the target)"])
        text = "\n".join(lines)
        self.assertIn("Old = not compared: no base commit given.", text)
        self.assertIn("pinned to CPU none", text)

    def test_no_workload(self):
        self.assertEqual(wt.placement_section([], "-", 13, ""),
                         ["## Instructions per placement", "",
                          "No workload of this set is counted."])


class TargetCellsTest(unittest.TestCase):
    def test_ratio_marked_above_four(self):
        cases = [(None, "-"), (0.5, "0.5"), (4.0, "4.0"), (4.04, "**4.0 miss**"),
                 (24.3, "**24.3 miss**")]
        for ratio, cell in cases:
            with self.subTest(ratio=ratio):
                self.assertEqual(wt.ratio_cell(ratio), cell)

    def test_growth_allowed_more_where_the_retry_starts(self):
        # (series, transfers into, growth, cell)
        cases = [("mixed", 4000, 2.5, "2.50"), ("mixed", 4000, 2.61, "**2.61 miss**"),
                 ("multicast", 4000, 2.6, "2.60"), ("mixed", 8000, 2.4, "**2.40 miss**"),
                 ("gather", 4000, 2.4, "**2.40 miss**"), ("gather", 2000, 2.3, "2.30")]
        for series, transfers, g, cell in cases:
            with self.subTest(series=series, transfers=transfers, growth=g):
                self.assertEqual(wt.growth_cell(g, wt.growth_target(series, transfers)), cell)


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
class CountPlacementsTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def fake(self, body):
        """A stand-in for vexa-tests: a shell script."""
        path = os.path.join(self.folder, "vexa-tests")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_failures_are_errors_of_the_row(self):
        w = wt.Workload("small", "mixed", 16, 64, path=os.path.join(self.folder, "small.json"))
        cases = [("fails", "echo 'Error: no such file' >&2\nexit 1\n",
                  {"error": "FAILED: Error: no such file"}),
                 ("nothing in the scheduling", "exit 0\n",
                  {"error": "nothing counted inside vexa::schedule_exchange_phase*"})]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(wt.count_placements(self.fake(body), w, None), expected)

    @unittest.skipUnless(os.environ.get("VEXA_TESTS_BIN"), "VEXA_TESTS_BIN names no build")
    @unittest.skipIf(os.environ.get("VEXA_TESTS_SANITIZED") == "1",
                     "valgrind cannot run a sanitized vexa-tests")
    def test_the_built_vexa_tests(self):
        example = os.path.join(wt.ROOT, "examples", "example.json")
        w = wt.Workload("example", "mixed", 0, 0, path=example)
        result = wt.count_placements(os.environ["VEXA_TESTS_BIN"], w, None)
        self.assertEqual(result["commit"], "vexa::PhaseProgramBuilder::commit", result)
        # The commit is found by its name and the scheduling counted inside it.
        self.assertGreater(result["placements"], 0)
        self.assertGreater(result["instructions"], 1000 * result["placements"])


if __name__ == "__main__":
    unittest.main()
