"""Tests of vexa-bench bisect over a tiny repository whose fake builds change at chosen commits."""

import contextlib
import io
import math
import subprocess
import unittest
from pathlib import Path

import ab
import bisect_commits
import compare
from compare_testing import TempFolder

# Commit i of the tiny repository (0 is GOOD, 9 BAD): the fingerprint its
# build prints changes at 4, the horizon at 7.
COMMITS = 10
FINGERPRINT_FROM, HORIZON_FROM = 4, 7

FAKE_TESTS = """#!/usr/bin/python3
import sys
if sys.argv[1:] == ["--version"]:
    print("vexa-tests 0.1.0")
    sys.exit(0)
print("snapshot=x tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true")
for phase in (1, 2):
    horizon = {horizon} + phase if phase == 2 else 100
    print(f"phase={{phase}} transfers=3 destinations=3 initialHorizonCycles={{horizon}} "
          f"horizonCycles={{horizon}} endpointLowerBoundCycles=54 lowerBoundGapCycles=46 "
          f"neighborhoodImprovements=0 rowWords=5 maximumRowWords=2 "
          f"scheduleCodegenMedianMs=0.5 validationMedianMs=0.1 reused=false "
          f"rowFingerprint={fingerprint}{{phase}} invariants=PASS")
"""


def git(folder, *arguments):
    """Runs git in `folder` quietly; its standard output."""
    return subprocess.run(["git", "-C", str(folder), *arguments], capture_output=True,
                          text=True, check=True).stdout.strip()


class FakeCompiler:
    """Stands in for cmake: the build writes a vexa-tests script printing what the commit's
    `value` file says."""

    def __init__(self):
        self.builds = []

    def __call__(self, command, log):
        if "--build" not in command:
            return True
        build = Path(command[command.index("--build") + 1])
        fingerprint, horizon, _ = (build.parent / "source" / "value").read_text().split()
        self.builds.append(git(build.parent / "source", "rev-parse", "HEAD"))
        binary = build / "src" / "driver" / "vexa-tests"
        binary.parent.mkdir(parents=True)
        binary.write_text(FAKE_TESTS.format(fingerprint=fingerprint * 15, horizon=horizon))
        binary.chmod(0o755)
        return True


def repository_state(source):
    """What bisect must leave as it found it: branch, HEAD, worktrees, status, bisect state."""
    bisecting = subprocess.run(["git", "-C", str(source), "bisect", "log"], capture_output=True,
                               check=False).returncode == 0
    return (git(source, "symbolic-ref", "HEAD"), git(source, "rev-parse", "HEAD"),
            git(source, "worktree", "list", "--porcelain"),
            git(source, "status", "--porcelain"), bisecting)


def measured(base_ms, new_ms, rounds=8):
    """ab's Measured of one phase whose two builds take these times, with a little spread."""
    def entry(ms):
        samples = [ms * (1 + 0.002 * (r % 3)) for r in range(rounds)]
        return {1: {"result": {}, "schedule_codegen_ms": samples,
                    "validation_ms": [0.1] * rounds, "sample_rounds": list(range(1, rounds + 1))}}
    unit = ("snapshot.json", "")
    return ab.Measured({"base": {unit: entry(base_ms)}, "new": {unit: entry(new_ms)}}, rounds,
                       "fake", 0.0)


class BisectTest(TempFolder):
    def setUp(self):
        super().setUp()
        self.source = self.folder / "repo"
        self.source.mkdir()
        git(self.source, "init", "-q", "-b", "main")
        for i in range(COMMITS):
            fingerprint = "b" if i >= FINGERPRINT_FROM else "a"
            horizon = 210 if i >= HORIZON_FROM else 200
            (self.source / "value").write_text(f"{fingerprint} {horizon} {i}\n")
            git(self.source, "add", "value")
            git(self.source, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                "-m", f"commit {i}")
        self.commits = git(self.source, "rev-list", "--reverse", "main").split()
        # The user works on a branch of their own, with an uncommitted change.
        git(self.source, "checkout", "-q", "-b", "work", self.commits[5])
        (self.source / "notes").write_text("mine\n")
        self.snapshot = self.folder / "snapshot.json"
        self.snapshot.write_text("{}")
        self.options = {"CMAKE_BUILD_TYPE": "RelWithDebInfo"}
        self.compiler = FakeCompiler()

    def bisect(self, *argv, measure_pair=None):
        """(exit status, report) of a bisection GOOD=commit 0, BAD=main."""
        args = compare.parse_arguments(compare.build_parser(), [
            "bisect", self.commits[0], "main", str(self.snapshot), *argv])
        builder = ab.Builder(self.source, self.options, self.folder / "cache", 2, self.compiler)
        current = ab.CurrentBuild(self.folder, self.source, self.options)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = bisect_commits.run_bisect(bisect_commits.complete_arguments(args), current,
                                               builder, measure_pair)
        return status, out.getvalue()

    def subject_line(self, i):
        return f"{self.commits[i][:12]} commit {i}"

    def test_outputs_and_quality_find_their_first_commit(self):
        cases = [("--outputs", FINGERPRINT_FROM,
                  [f"{self.snapshot} phase 1 plain: changed (row_fingerprint)",
                   f"{self.snapshot} phase 2 plain: changed (row_fingerprint)"]),
                 ("--quality", HORIZON_FROM,
                  [f"{self.snapshot} phase 2 plain: horizon 202 -> 212"])]
        before = repository_state(self.source)
        for flag, first, phases in cases:
            with self.subTest(flag):
                self.compiler.builds.clear()
                status, report = self.bisect(flag)
                self.assertEqual(status, 0, report)
                self.assertIn(f"\nfirst changed commit: {self.subject_line(first)}\n"
                              f"  full hash {self.commits[first]}\n"
                              f"  phases that show it ({len(phases)}):\n" +
                              "".join(f"    {line}\n" for line in phases), report)
                bound = math.ceil(math.log2(COMMITS - 1)) + 1
                self.assertLessEqual(len(self.compiler.builds), bound)
                self.assertEqual(len(set(self.compiler.builds)), len(self.compiler.builds))
                self.assertEqual(repository_state(self.source), before)
        # The second search found GOOD (and any shared step) in the cache.
        status, report = self.bisect("--outputs")
        self.assertEqual(status, 0)
        self.assertRegex(report, r"\nbuilds: (\d) commits, 0 built, \1 found in the cache\n$")

    def test_build_count_is_reported(self):
        status, report = self.bisect("--outputs")
        self.assertEqual(status, 0)
        # GOOD, then commits 4 (changed), 2 and 3 (like GOOD).
        self.assertEqual(self.compiler.builds,
                         [self.commits[i] for i in (0, 4, 2, 3)])
        self.assertTrue(report.endswith("\nbuilds: 4 commits, 4 built, 0 found in the cache\n"),
                        report)
        self.assertIn(f"\n  {self.subject_line(4)}: changed\n  {self.subject_line(2)}: like "
                      f"GOOD\n  {self.subject_line(3)}: like GOOD\n", report)

    def test_undecided_speed_step_leaves_the_range_open(self):
        binaries = {}

        def measure_pair(base, new):
            binaries.setdefault(base, len(binaries))
            binaries.setdefault(new, len(binaries))
            # Only GOOD against BAD differs; every step is within the noise of both.
            ends = binaries[base] == 0 and binaries[new] == 1
            return measured(1.0, 1.5 if ends else 1.0)

        before = repository_state(self.source)
        status, report = self.bisect("--speed", "--budget", "5s", measure_pair=measure_pair)
        self.assertEqual(status, 1, report)
        # The first step halves commits 1..9 at commit 4.
        self.assertIn(f"  {self.subject_line(4)}: unsure (no change against GOOD or BAD at the "
                      "budget)\n", report)
        self.assertIn(f"\ncould not split {COMMITS - 1} commits, the first change is one of "
                      "them:\n" + "".join(f"  {self.subject_line(i)}\n"
                                          for i in range(1, COMMITS)), report)
        self.assertIn(f"  {self.subject_line(COMMITS - 1)}: changed (BAD)\n", report)
        self.assertEqual(repository_state(self.source), before)

    def test_speed_steps_decided_against_either_end(self):
        slow_from = 6

        def measure_pair(base, new):
            speed = {}
            for binary in (base, new):
                commit = Path(binary).parent.name.split("-")[0]
                speed[binary] = 1.5 if self.commits.index(commit) >= slow_from else 1.0
            return measured(speed[base], speed[new])

        status, report = self.bisect("--speed", measure_pair=measure_pair)
        self.assertEqual(status, 0, report)
        self.assertIn(f"\nfirst changed commit: {self.subject_line(slow_from)}\n", report)
        self.assertIn("    snapshot.json phase 1 plain: slower\n", report)
        self.assertIn("like GOOD (differs from BAD)", report)


class SearchTest(unittest.TestCase):
    def test_halving_finds_every_first_commit_within_the_bound(self):
        for count in range(1, 40):
            for first in range(count):
                with self.subTest(count=count, first=first):
                    judged = []

                    def judge(i):
                        judged.append(i)
                        verdict = (bisect_commits.Verdict.CHANGED if i >= first
                                   else bisect_commits.Verdict.SAME)
                        return bisect_commits.Step(i, verdict, [])
                    outcome = bisect_commits.search(list(range(count)), judge)
                    self.assertEqual(outcome.first, first)
                    bound = math.ceil(math.log2(count)) if count > 1 else 0
                    self.assertLessEqual(len(judged), bound + (first == count - 1))

    def test_bad_like_good_is_no_change(self):
        outcome = bisect_commits.search(
            list(range(5)), lambda i: bisect_commits.Step(i, bisect_commits.Verdict.SAME, []))
        self.assertTrue(outcome.no_change)
        self.assertIsNone(outcome.first)


if __name__ == "__main__":
    unittest.main()
