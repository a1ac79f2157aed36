"""Tests of vexa-bench ab, which runs two builds alternately (fake ones here)."""

import argparse
import contextlib
import io
import json
import math
import os
import subprocess
import unittest
from pathlib import Path

import jsonschema

import ab
import compare
from compare_testing import FIXTURES, TempFolder, find_phase, run_main


class AbTest(TempFolder):
    def setUp(self):
        super().setUp()
        snapshots = self.folder / "snapshots"
        (snapshots / "deep").mkdir(parents=True)
        (snapshots / "b.json").write_text('{"phases": [1, 2]}')
        (snapshots / "deep" / "a.json").write_text('{"phases": [5]}')
        (snapshots / "notes.txt").write_text("not a snapshot")
        self.snapshots = str(snapshots)
        self.log = self.folder / "runs.log"
        os.environ["FAKE_VEXA_TESTS_LOG"] = str(self.log)
        self.addCleanup(os.environ.pop, "FAKE_VEXA_TESTS_LOG")

    def ab(self, old, new, *args):
        """Runs `ab` in-process; returns (exit status, report, base records, new records).

        Every record ab wrote must be valid by the result files' schema; its
        standard error is left in self.err.
        """
        prefix = str(self.folder / "run")
        argv = ["ab", str(FIXTURES / old), str(FIXTURES / new), self.snapshots, "-o", prefix, *args]
        with contextlib.redirect_stdout(io.StringIO()) as out, \
                contextlib.redirect_stderr(io.StringIO()) as err:
            status = compare.main(argv)
        self.err = err.getvalue()
        records = [[json.loads(line) for line in
                    Path(f"{prefix}.{side}.jsonl").read_text().splitlines()]
                   for side in ("base", "new")]
        validator = compare.schema_validator()
        for record in records[0] + records[1]:
            validator.validate(record)
        return status, out.getvalue(), *records

    def test_each_shard_runs_its_share_on_both_builds(self):
        # b.json (18 bytes) outweighs deep/a.json (15): one each.
        shares = {}
        for k in (1, 2):
            status, _, base, new = self.ab("fake_vexa_tests.py", "fake_vexa_tests.py",
                                           "--rounds", "2", "--iterations", "2", "--shard",
                                           f"{k}/2")
            self.assertEqual(status, 0, self.err)
            for records in (base, new):
                self.assertEqual(records[0]["shard"], {"index": k, "count": 2})
                self.assertEqual(len(records[0]["snapshots"]), 2, "the header lists the corpus")
            shares[k] = {(r["snapshot"], r["phase"]) for r in base if r["record"] == "phase"}
            self.assertEqual(shares[k], {(r["snapshot"], r["phase"]) for r in new
                                         if r["record"] == "phase"})
        self.assertEqual(shares[1], {(f"{self.snapshots}/b.json", 1),
                                     (f"{self.snapshots}/b.json", 2)})
        self.assertEqual(shares[2], {(f"{self.snapshots}/deep/a.json", 5)})

    def test_slower_build_is_slower_on_every_phase(self):
        status, report, base, new = self.ab("fake_vexa_tests.py", "fake_vexa_tests_slow.py",
                                            "--rounds", "5", "--iterations", "2",
                                            "--fail-on", "speed")
        self.assertEqual(status, 1)
        self.assertEqual(self.err, f"vexa-bench ab: wrote {self.folder}/run.base.jsonl and "
                                   f"{self.folder}/run.new.jsonl\n"
                                   "vexa-bench ab: changes in speed\n")
        for records in (base, new):
            phases = [r for r in records if r["record"] == "phase"]
            self.assertEqual([(Path(r["snapshot"]).name, r["phase"]) for r in phases],
                             [("b.json", 1), ("b.json", 2), ("a.json", 5)])
            for r in phases:
                self.assertEqual(len(r["samples"]["schedule_codegen_ms"]), 5)
                self.assertEqual(len(r["samples"]["validation_ms"]), 5)
                self.assertEqual(r["sample_rounds"], [1, 2, 3, 4, 5])
            self.assertEqual((records[0]["rounds"], records[0]["counter"]), (5, None))
            self.assertEqual(records[-1]["records"], 3)
            self.assertEqual((records[0]["commit"], records[0]["compiler"]), (None, "unknown"))
        self.assertEqual(find_phase(new, str(Path(self.snapshots, "b.json")), 2)["samples"],
                         {"schedule_codegen_ms": [0.52] * 5, "validation_ms": [0.052] * 5})
        comparison = compare.compare(compare.read_results(self.folder / "run.base.jsonl"),
                                     compare.read_results(self.folder / "run.new.jsonl"),
                                     pairing=compare.Pairing.BY_ROUND)
        self.assertEqual([e.verdict for e in comparison.speed.entries], ["slower"] * 3)
        self.assertEqual(compare.changed_answers(comparison), ["speed"])
        self.assertIn("0 faster, 3 slower, 0 no change", report)
        # compare's answer draws the two files' rounds together.
        self.assertIn("intervals resample whole rounds (base 5 rounds, new 5 rounds; drawn "
                      "together, round by round)", report)
        fake = FIXTURES / "fake_vexa_tests.py"
        self.assertIn(f"\n  base: {fake} (as given), version 0.1.0, commit unknown\n", report)
        self.assertIn("\n  rounds: 5 in ", report)
        self.assertIn("(at least 5, budget none); stopped: 5 rounds as asked\n", report)
        # Paired by round: 1.3 times in every round, but 5 rounds cannot reach p < 0.05.
        self.assertIn("Paired by round\n  median over rounds of the ratio new/base", report)
        self.assertIn("the test needs 6 rounds to reach p < 0.05", report)
        self.assertRegex(report, r"b\.json\s+1\s+plain\s+5\s+1\.300\s+\[1\.300, 1\.300\]\s+"
                                 r"0\.0625\s+no change\s+-\s+too few rounds")
        self.assertIn("Outliers\n  none\n", report)

    def test_json_report_holds_the_paired_rounds(self):
        status, out, _, _ = self.ab("fake_vexa_tests.py", "fake_vexa_tests_slow.py",
                                    "--rounds", "6", "--iterations", "1", "--format", "json",
                                    "--fail-on", "speed")
        self.assertEqual(status, 1)
        document = json.loads(out)
        schema = json.loads((Path(compare.__file__).parent / "comparison.schema.json").read_text())
        jsonschema.Draft202012Validator(schema).validate(document)
        part = document["ab"]
        fake = str(FIXTURES / "fake_vexa_tests.py")
        self.assertEqual(part["builds"]["base"], {"binary": fake, "origin": "as given",
                                                  "version": "0.1.0", "commit": None,
                                                  "dirty": None})
        self.assertEqual((part["rounds"], part["stopped"]), (6, "6 rounds as asked"))
        self.assertEqual([(Path(p["snapshot"]).name, p["phase"], p["rounds"], p["verdict"])
                          for p in part["paired"]],
                         [("b.json", 1, 6, "slower"), ("b.json", 2, 6, "slower"),
                          ("a.json", 5, 6, "slower")])
        self.assertAlmostEqual(part["paired"][0]["ratio"], 1.3)
        self.assertEqual((part["outliers"], document["changed"], document["gates"]),
                         ([], ["speed"], {"speed": "changes"}))
        self.assertEqual(document["basis"]["rounds"], {"base": 6, "new": 6,
                                                       "pairing": "by round"})

    def test_builds_alternate_with_the_same_command_lines(self):
        self.ab("fake_vexa_tests.py", "fake_vexa_tests_slow.py", "--rounds", "2", "--warmup", "0",
                "--iterations", "4", "--phase", "5", "--phase", "2", "--options", "",
                "--options=--select-widths --replay-cache")
        runs = [json.loads(line) for line in self.log.read_text().splitlines()]
        b, a = str(Path(self.snapshots, "b.json")), str(Path(self.snapshots, "deep", "a.json"))
        common = ["--phase", "5", "--phase", "2", "--warmup", "0", "--iterations", "4"]
        def one_round(names):
            return [[name, [snapshot, *common, *options]]
                    for snapshot in (b, a)
                    for options in ([], ["--select-widths", "--replay-cache"])
                    for name in names]
        # Which build goes first alternates from round to round.
        names = ("fake_vexa_tests.py", "fake_vexa_tests_slow.py")
        self.assertEqual(runs, one_round(names) + one_round(names[::-1]))

    def test_new_goes_with_base(self):
        usage = ("usage: vexa-bench ab [--base REV [--new REV|BINARY] | OLD_VEXA_TESTS "
                 "NEW_VEXA_TESTS] PATH... [options]\n")
        for argv, error in (
                (["x", "y", self.snapshots, "--new", "z"], "--new goes with --base"),
                ([self.snapshots], "needs --base REV, or OLD_VEXA_TESTS NEW_VEXA_TESTS before "
                                   "the snapshots")):
            status, _, err = run_main("ab", *argv)
            self.assertEqual((status, err), (2, f"{usage}vexa-bench ab: error: {error}\n"))
        # Called without the command line, the same check is an input error.
        args = argparse.Namespace(base=None, new_build=None, paths=[self.snapshots])
        with self.assertRaisesRegex(compare.InputError, "^ab needs --base REV"):
            ab.choose_builds(args)

    @unittest.skipUnless(os.environ.get("VEXA_TESTS_BIN"), "needs the build's vexa-tests")
    def test_the_built_vexa_tests_against_itself(self):
        binary = os.environ["VEXA_TESTS_BIN"]
        snapshot = str(Path(__file__).resolve().parents[3] / "fuzz" / "corpus" / "fuzz_snapshot"
                       / "example.json")
        prefix = str(self.folder / "self")
        status, report, err = run_main("ab", binary, binary, snapshot, "--rounds", "2",
                                       "--iterations", "1", "--warmup", "0", "--phase", "1",
                                       "--fail-on", "outputs", "-o", prefix)
        self.assertEqual(status, 0, err)
        self.assertIn("1 unchanged, 0 changed", report)
        for side in ("base", "new"):
            phases = compare.read_results(f"{prefix}.{side}.jsonl").phases
            self.assertEqual([len(r["samples"]["schedule_codegen_ms"]) for r in phases.values()],
                             [2])

    def test_failing_build_gives_failure_records(self):
        status, report, base, new = self.ab("fake_vexa_tests.py", "fake_vexa_tests_broken.py",
                                            "--rounds", "3", "--fail-on", "outputs")
        self.assertEqual(status, 1)
        failures = [r for r in new if r["record"] == "failure"]
        self.assertEqual([(Path(r["snapshot"]).name, r["phase"], r["error"]) for r in failures],
                         [(name, None, f"Error: parse {path}: this build reads no snapshot")
                          for name, path in [("b.json", Path(self.snapshots, "b.json")),
                                             ("a.json", Path(self.snapshots, "deep", "a.json"))]])
        self.assertEqual(new[-1]["failures"], 2)
        self.assertEqual([r for r in new if r["record"] == "phase"], [])
        # After its first failure on a snapshot a build is not run on it again.
        runs = [json.loads(line)[0] for line in self.log.read_text().splitlines()]
        self.assertEqual(runs.count("fake_vexa_tests_broken.py"), 2)
        self.assertEqual(runs.count("fake_vexa_tests.py"), 6)
        self.assertIn("0 unchanged, 0 changed, 0 only in base, 0 only in new, 0 failed in base, "
                      "3 failed in new", report)

    def test_snapshot_named_twice_gives_one_record(self):
        b = str(Path(self.snapshots, "b.json"))
        prefix = str(self.folder / "twice")
        status, _, err = run_main("ab", str(FIXTURES / "fake_vexa_tests.py"),
                                  str(FIXTURES / "fake_vexa_tests.py"), b, self.snapshots,
                                  "--rounds", "1", "--iterations", "1", "-o", prefix)
        self.assertEqual(status, 0, err)
        phases = [(Path(r["snapshot"]).name, r["phase"], len(r["samples"]["schedule_codegen_ms"]))
                  for r in compare.read_results(prefix + ".base.jsonl").phases.values()]
        # b.json ran twice a round; both runs' samples are in its one record.
        self.assertEqual(sorted(phases), [("a.json", 5, 1), ("b.json", 1, 2), ("b.json", 2, 2)])

    def test_report_line_fields(self):
        line = ("phase=1 transfers=4 destinations=4 initialHorizonCycles=224 horizonCycles=224 "
                "endpointLowerBoundCycles=54 lowerBoundGapCycles=170 neighborhoodImprovements=0 "
                "rowWords=28 maximumRowWords=7 scheduleCodegenMinMs=0.279 "
                "scheduleCodegenMedianMs=0.279 scheduleCodegenP95Ms=0.279 "
                "scheduleCodegenMaxMs=0.279 validationMedianMs=0.021 reused=false "
                "rowFingerprint=69328dc73039bb5f invariants=PASS")
        stdout = "\n".join([
            "snapshot=x.json tiles=4 phases=1 warmup=0 iterations=1 repeatAware=true", line,
            "phase=1 logicalTile=2 transfer=0 Send cycles=3..9", "totalMs=0.918"])
        self.assertEqual(ab.parse_report(stdout), [{
            "phase": 1,
            "result": {"transfers": 4, "destinations": 4, "initial_horizon_cycles": 224,
                       "horizon_cycles": 224, "endpoint_lower_bound_cycles": 54,
                       "lower_bound_gap_cycles": 170, "neighborhood_improvements": 0,
                       "row_words": 28, "maximum_row_words": 7, "reused": False,
                       "row_fingerprint": "69328dc73039bb5f", "invariants": "PASS"},
            "schedule_codegen_ms": 0.279, "validation_ms": 0.021}])
        with self.assertRaisesRegex(compare.InputError, "rowWords"):
            ab.parse_report(line.replace("rowWords=28 ", ""))

    def test_snapshot_search(self):
        b, a = str(Path(self.snapshots, "b.json")), str(Path(self.snapshots, "deep", "a.json"))
        self.assertEqual(ab.find_snapshots([self.snapshots]), [b, a])
        self.assertEqual(ab.find_snapshots([b, self.snapshots]), [b, b, a])
        empty = self.folder / "empty"
        empty.mkdir()
        for paths in ([str(self.folder / "absent")], [str(empty)]):
            with self.assertRaises(compare.InputError):
                ab.find_snapshots(paths)


def git(folder, *arguments):
    """Runs git in `folder` quietly; its standard output."""
    return subprocess.run(["git", "-C", str(folder), *arguments], capture_output=True,
                          text=True, check=True).stdout.strip()


class ShardTest(unittest.TestCase):
    def test_split_as_vexa_bench_run_splits(self):
        # The table bench_test.cc checks vexa-bench run's split against too.
        table = json.loads((FIXTURES / "shard_assignment.json").read_text(encoding="utf-8"))
        self.assertGreaterEqual(len(table["cases"]), 10)
        for case in table["cases"]:
            items = [tuple(item) for item in case["items"]]
            with self.subTest(count=case["count"], items=len(items)):
                self.assertEqual(ab.assign_shards(items, case["count"]), case["shards"])
                # The order given does not matter.
                self.assertEqual(ab.assign_shards(items[::-1], case["count"]),
                                 case["shards"][::-1])

    def test_shard_option(self):
        self.assertEqual(ab.parse_shard("2/3"), (2, 3))
        for bad in ("0/3", "4/3", "1/0", "1", "/3", "1/", "+1/3", "1/3/4", " 1/3", "a/b", "١/٣"):
            with self.subTest(bad=bad), self.assertRaises(argparse.ArgumentTypeError) as raised:
                ab.parse_shard(bad)
            self.assertEqual(str(raised.exception), f"{bad} is not K/N with 1 <= K <= N")


class FakeCompiler:
    """Stands in for cmake: the build step writes a vexa-tests script naming the commit built."""

    def __init__(self, fail=False):
        self.commands = []
        self.fail = fail

    def __call__(self, command, log):
        self.commands.append(command)
        log.write("fake cmake\n")
        if self.fail and "--build" in command:
            return False
        if "--build" in command:
            source = Path(command[command.index("--build") + 1]).parent / "source"
            binary = Path(command[command.index("--build") + 1]) / "src" / "driver" / "vexa-tests"
            binary.parent.mkdir(parents=True)
            commit = git(source, "rev-parse", "HEAD")
            binary.write_text(f"#!/bin/sh\necho 'vexa-tests 0.1.0 (commit {commit[:12]})'\n")
            binary.chmod(0o755)
        return True


class BuildCacheTest(TempFolder):
    """Builds of commits in a tiny repository, with a fake compiler."""

    def setUp(self):
        super().setUp()
        self.source = self.folder / "repo"
        self.source.mkdir()
        git(self.source, "init", "-q", "-b", "main")
        for name in ("one", "two"):
            (self.source / "file").write_text(name)
            git(self.source, "add", "file")
            git(self.source, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                "-m", name)
        self.options = ab.build_options(ab.read_cmake_cache(FIXTURES / "cmake_cache.txt"))
        self.root = self.folder / "cache"

    def builder(self, compiler, options=None):
        return ab.Builder(self.source, options or self.options, self.root, 2, compiler)

    def test_a_commit_is_built_once_per_options(self):
        compiler = FakeCompiler()
        binary, commit = self.builder(compiler).binary("main~1")
        self.assertEqual(commit, git(self.source, "rev-parse", "main~1"))
        self.assertEqual(binary.parent.name, ab.build_key(commit, self.options))
        self.assertEqual(binary.parent.parent, self.root)
        self.assertEqual(ab.tests_version(str(binary)), ("0.1.0", commit[:12], False))
        configure, build = compiler.commands
        self.assertEqual(configure[-6:], [
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVEXA_MIMALLOC=OFF",
            "-DCMAKE_CXX_COMPILER=/usr/bin/c++", "-DCMAKE_CXX_FLAGS=-march=native",
            "-DCMAKE_CXX_FLAGS_DEBUG=-g", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG"])
        self.assertEqual(build[-4:], ["--target", "vexa-tests", "-j", "2"])
        # Only the binary and its description stay; the worktree is gone.
        self.assertEqual(sorted(p.name for p in binary.parent.iterdir()),
                         ["build.json", "vexa-tests"])
        self.assertEqual(len(git(self.source, "worktree", "list").splitlines()), 1)
        self.assertEqual(sorted(p.name for p in self.root.iterdir()),
                         [binary.parent.name, binary.parent.name + ".log"])

        again = FakeCompiler()
        for revision in ("main~1", commit, commit[:8]):
            self.assertEqual(self.builder(again).binary(revision), (binary, commit))
        self.assertEqual(again.commands, [])

        other = dict(self.options, CMAKE_BUILD_TYPE="Release")
        rebuilt = FakeCompiler()
        other_binary, _ = self.builder(rebuilt, other).binary("main~1")
        self.assertNotEqual(other_binary, binary)
        self.assertEqual(len(rebuilt.commands), 2)

    def test_failed_build_names_its_log(self):
        with self.assertRaises(compare.InputError) as raised:
            self.builder(FakeCompiler(fail=True)).binary("main")
        commit = git(self.source, "rev-parse", "main")
        log = self.root / f"{ab.build_key(commit, self.options)}.log"
        self.assertEqual(str(raised.exception), f"building {commit} failed; see {log}")
        self.assertIn("fake cmake", log.read_text())
        self.assertEqual(sorted(p.name for p in self.root.iterdir()), [log.name])
        self.assertEqual(len(git(self.source, "worktree", "list").splitlines()), 1)
        with self.assertRaisesRegex(compare.InputError, "rev-parse"):
            self.builder(FakeCompiler()).binary("no-such-branch")

    def test_base_against_the_current_build(self):
        build_folder = self.folder / "build"
        (build_folder / "src" / "driver").mkdir(parents=True)
        current_binary = build_folder / "src" / "driver" / "vexa-tests"
        current_binary.write_text("#!/bin/sh\necho 'vexa-tests 0.1.0 (commit 1a2b3c4d5e6f, "
                                  "dirty)'\n")
        current_binary.chmod(0o755)
        current = ab.CurrentBuild(build_folder, self.source, self.options)
        args = argparse.Namespace(base="main~1", new_build=None, paths=["corpus"], build_jobs=2)
        base, new = ab.choose_builds(args, current, self.builder(FakeCompiler()))
        self.assertEqual((base.commit, base.dirty, base.build_type, base.allocator, base.flags),
                         (git(self.source, "rev-parse", "main~1"), False, "RelWithDebInfo",
                          "system", "-march=native -O2 -g -DNDEBUG"))
        self.assertEqual((new.binary, new.commit, new.dirty), (str(current_binary),
                                                               "1a2b3c4d5e6f", True))
        self.assertEqual(ab.build_text(new), "commit 1a2b3c4d5e6f, dirty")
        args.new_build = "main"
        _, new = ab.choose_builds(args, current, self.builder(FakeCompiler()))
        self.assertEqual((new.commit, new.dirty), (git(self.source, "rev-parse", "main"), False))


class RecordsTest(TempFolder):
    def test_header_and_phases_carry_the_builds_and_rounds(self):
        snapshot = self.folder / "s.json"
        snapshot.write_text("{}")
        result = {"transfers": 4, "destinations": 4, "initial_horizon_cycles": 224,
                  "horizon_cycles": 224, "endpoint_lower_bound_cycles": 54,
                  "lower_bound_gap_cycles": 170, "neighborhood_improvements": 0, "row_words": 28,
                  "maximum_row_words": 7, "reused": False, "row_fingerprint": "69328dc73039bb5f",
                  "invariants": "PASS"}
        measured = ab.Measured({side: {(str(snapshot), ""): {1: dict(
            entry([2.0, 2.1, 2.05], [1, 2, 2]), result=result)}} for side in ab.SIDES},
            2, "2 rounds as asked", 1.0)
        built = ab.Build("vexa-tests", "as given", "0.1.0", "1a2b3c4d5e6f", True, "Release",
                         "mimalloc", "-O3 -DNDEBUG")
        given = ab.Build("vexa-tests", "as given", "unknown", None, None)
        args = argparse.Namespace(command_line=["vexa-bench", "ab"], warmup=1, iterations=3,
                                  phase=[])
        counted = ab.Counted({((str(snapshot), ""), 1): 12345}, False)
        validator = compare.schema_validator()
        for build, count in ((built, counted), (given, None)):
            records = ab.ab_records(build, measured, "new", args, [str(snapshot)], [""],
                                    (0.5, 0.5, 0.5), count)
            for record in records:
                validator.validate(record)
            header, phase, summary = records
            self.assertEqual(summary["records"], 1)
            self.assertEqual(phase["sample_rounds"], [1, 2, 2])
            self.assertEqual((header["rounds"], header["reference"], header["command"]),
                             (2, None, ["vexa-bench", "ab"]))
            if build is built:
                self.assertEqual({name: header[name] for name in (
                    "commit", "dirty", "build_type", "allocator", "flags", "counter")},
                    {"commit": "1a2b3c4d5e6f", "dirty": True, "build_type": "Release",
                     "allocator": "mimalloc", "flags": "-O3 -DNDEBUG", "counter": "callgrind"})
                # callgrind's one exact count stands for every timed run.
                self.assertEqual(phase["instructions"], [12345] * 3)
            else:
                # Unknown build type and allocator are left out; commit and dirty are null.
                self.assertEqual((header["commit"], header["dirty"], header["counter"]),
                                 (None, None, None))
                self.assertNotIn("build_type", header)
                self.assertNotIn("allocator", header)
                self.assertNotIn("instructions", phase)
        path = self.write("written.jsonl", records)
        self.assertEqual(len(compare.read_results(path).phases), 1)


class BuildOptionsTest(TempFolder):
    def test_options_from_a_cmake_cache(self):
        cache = ab.read_cmake_cache(FIXTURES / "cmake_cache.txt")
        self.assertEqual(cache["CMAKE_HOME_DIRECTORY"], "/work/source")
        options = ab.build_options(cache)
        self.assertEqual(list(options), ["CMAKE_BUILD_TYPE", "VEXA_MIMALLOC",
                                         "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS",
                                         "CMAKE_CXX_FLAGS_DEBUG",
                                         "CMAKE_CXX_FLAGS_RELWITHDEBINFO"])
        self.assertEqual(ab.options_flags(options), "-march=native -O2 -g -DNDEBUG")
        for value, allocator in (("ON", "mimalloc"), ("OFF", "system"), ("1", "mimalloc")):
            self.assertEqual(ab.options_allocator({"VEXA_MIMALLOC": value}), allocator)
        self.assertIsNone(ab.options_allocator({}))

    def test_current_build_is_found_above_the_script(self):
        nested = self.folder / "src" / "bench"
        nested.mkdir(parents=True)
        (self.folder / "CMakeCache.txt").write_text(
            (FIXTURES / "cmake_cache.txt").read_text())
        current = ab.find_current_build(nested)
        self.assertEqual((current.folder, current.source), (self.folder, Path("/work/source")))
        self.assertEqual(current.options["VEXA_MIMALLOC"], "OFF")

    def test_version_lines(self):
        for text, parsed in [
                ("vexa-tests 0.1.0 (commit 1a2b3c4d5e6f, dirty)\n", ("0.1.0", "1a2b3c4d5e6f", True)),
                ("vexa-tests 0.1.0 (commit 1a2b3c4d5e6f)", ("0.1.0", "1a2b3c4d5e6f", False)),
                ("vexa-tests 0.1.0 (commit unknown)\n", ("0.1.0", None, None)),
                ("vexa-tests 0.2.0 (commit 1a2b3c4d5e6f, dirty)\nmore\n",
                 ("0.2.0", "1a2b3c4d5e6f", True)),
                ("vexa-tests 0.1.0 (commit nothex)", ("unknown", None, None)),
                ("", ("unknown", None, None)),
                ("vexa-tests 0.1.0\n", ("0.1.0", None, None)),
                ("something else", ("unknown", None, None))]:
            self.assertEqual(ab.parse_version(text), parsed, text)

    def test_durations(self):
        for text, seconds in (("90s", 90), ("10m", 600), ("1m30s", 90), ("1h", 3600), ("45", 45)):
            self.assertEqual(ab.parse_duration(text), seconds, text)
        for text in ("", "10x", "0s", "m"):
            with self.assertRaises(argparse.ArgumentTypeError):
                ab.parse_duration(text)


class FakeClock:
    """Time that passes only when a fake run says so."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def report(phase, ms):
    """One report phase as parse_report gives it."""
    return {"phase": phase, "result": {"horizon_cycles": 100}, "schedule_codegen_ms": ms,
            "validation_ms": ms / 10}


class RoundsTest(unittest.TestCase):
    """Adaptive rounds with a fake measurer: phase 1 is steady, phase 2 noisy."""

    def measurer(self, clock, calls, seconds=1.0):
        noise = [1.0, 1.3, 0.8, 1.25, 0.75, 1.2, 0.85, 1.35, 0.7, 1.15]

        def measure(side, snapshot, options, phases):
            calls.append((side, tuple(phases)))
            clock.now += seconds
            count = sum(1 for s, _ in calls if s == side)
            jitter = noise[count % len(noise)] if side == "new" else 1.0
            reports = [report(1, 2.0 * (1.1 if side == "new" else 1.0)), report(2, 3.0 * jitter)]
            return [r for r in reports if not phases or r["phase"] in phases], None
        return measure

    def test_a_narrow_phase_stops_while_a_wide_one_goes_on(self):
        clock, calls = FakeClock(), []
        plan = ab.Plan(rounds=6, budget=40.0, threshold=0.02, alpha=0.05)
        measured = ab.run_rounds([("s.json", "")], plan, self.measurer(clock, calls), clock)
        # Six rounds of everything, then only the noisy phase, until the budget.
        self.assertEqual(calls[:12], [("base", ()), ("new", ()), ("new", ()), ("base", ())] * 3)
        self.assertEqual(set(calls[12:]), {("base", (2,)), ("new", (2,))})
        self.assertLessEqual(clock.now, 40.0)
        self.assertGreater(clock.now, 37.0)
        self.assertEqual(measured.rounds, len(calls) // 2)
        self.assertEqual(measured.stop, "the budget of 40s is spent after 20 rounds; 1 phases are "
                                        "still wider than the noise band")
        entries = {side: measured.sides[side][("s.json", "")] for side in ab.SIDES}
        self.assertEqual(entries["base"][1]["schedule_codegen_ms"], [2.0] * 6)
        self.assertEqual(entries["new"][2]["sample_rounds"], list(range(1, measured.rounds + 1)))

    def test_rounds_stop_once_every_interval_is_narrow(self):
        clock, calls = FakeClock(), []
        measure = self.measurer(clock, calls)

        def steady(side, snapshot, options, phases):
            reports, _ = measure(side, snapshot, options, phases)
            return [r for r in reports if r["phase"] == 1], None
        plan = ab.Plan(rounds=2, budget=1000.0, threshold=0.02, alpha=0.05)
        measured = ab.run_rounds([("s.json", "")], plan, steady, clock)
        # Two rounds as asked, then until the signed-rank test can reach alpha.
        self.assertEqual(measured.rounds, ab.rounds_for_alpha(0.05))
        self.assertEqual(measured.rounds, 6)
        self.assertIn("narrower than the noise band after 6 rounds", measured.stop)

    def test_fixed_rounds_and_budget_from_the_command_line(self):
        def plan(*argv):
            args = argparse.Namespace(rounds=None, budget=None, threshold=0.02, alpha=0.05)
            for name, value in zip(argv[::2], argv[1::2]):
                setattr(args, name, value)
            return ab.plan_of(args)
        self.assertEqual(plan("rounds", 5), ab.Plan(5, None, 0.02, 0.05))
        self.assertEqual(plan(), ab.Plan(6, 600.0, 0.02, 0.05))
        self.assertEqual(plan("rounds", 3, "budget", 90.0), ab.Plan(3, 90.0, 0.02, 0.05))


def entry(samples, rounds=None):
    """A measured phase entry."""
    return {"result": {}, "schedule_codegen_ms": list(samples), "validation_ms": list(samples),
            "sample_rounds": list(range(1, len(samples) + 1)) if rounds is None else rounds}


def results(measured):
    """One side's Results holding a measured entry as phase 1 of s.json."""
    header = {"jobs": 1, "concurrent": False}
    record = {"record": "phase", "snapshot": "s.json", "sha256": "0" * 64, "phase": 1,
              "options": "", "samples": {"schedule_codegen_ms": measured["schedule_codegen_ms"]},
              "sample_rounds": measured["sample_rounds"]}
    return compare.Results("s.jsonl", header, {compare.phase_key(record): record}, [], None, [])


class PairedTest(unittest.TestCase):
    PLAN = ab.Plan(6, None, 0.02, 0.05)

    def test_pairing_by_round_divides_out_a_drifting_machine(self):
        # The machine slows down by up to 40% from round to round; the new
        # build is 10% slower within every round.
        drift = [1.0, 1.4, 0.9, 1.2, 1.0, 1.3, 0.95, 1.1]
        base = entry([2.0 * d for d in drift])
        new = entry([2.2 * d for d in drift])
        paired = ab.paired_phase(base, new, self.PLAN)
        self.assertAlmostEqual(paired.ratio, 1.1)
        self.assertAlmostEqual(paired.low, 1.1)
        self.assertAlmostEqual(paired.high, 1.1)
        self.assertLess(paired.p_value, 0.05)
        self.assertEqual(paired.verdict, "slower")
        # Unpaired the same samples overlap: compare's own rank test sees no
        # change, also where its rounds are drawn together and its interval
        # is as narrow as the paired one.
        for pairing, interval in ((compare.Pairing.INDEPENDENT, None),
                                  (compare.Pairing.BY_ROUND, (1.1, 1.1))):
            speed = compare.compare_speed(results(base), results(new), 0.05, 0.02, False,
                                          pairing=pairing)
            (unpaired,) = speed.entries
            self.assertAlmostEqual(unpaired.ratio, 1.1)
            self.assertGreater(unpaired.p_value, 0.05)
            self.assertEqual(unpaired.verdict, "no change", pairing)
            if interval is not None:
                self.assertEqual([round(unpaired.low, 9), round(unpaired.high, 9)],
                                 list(interval))
            else:
                self.assertLess(unpaired.low, 1.02)

    def test_medians_within_a_round(self):
        # Two runs a round on the base side (a snapshot named twice).
        base = entry([2.0, 4.0, 2.0, 2.0, 6.0, 2.0], rounds=[0, 0, 1, 1, 2, 2])
        new = entry([3.0, 2.0, 8.0], rounds=[0, 1, 2])
        paired = ab.paired_phase(base, new, self.PLAN)
        self.assertEqual(paired.rounds, 3)
        self.assertEqual(paired.ratios, {0: 1.0, 1: 1.0, 2: 2.0})
        self.assertEqual(paired.verdict, "no change")

    def test_verdicts(self):
        for ratio, verdict in ((0.8, "faster"), (1.25, "slower"), (1.01, "no change")):
            drift = [1.0, 1.1, 0.9, 1.05, 0.95, 1.2, 1.0, 0.97]
            noise = [1.0, 1.005, 0.995, 1.0, 1.002, 0.998, 1.001, 0.999]
            paired = ab.paired_phase(entry(drift), entry(
                [ratio * d * n for d, n in zip(drift, noise)]), self.PLAN)
            self.assertEqual(paired.verdict, verdict, ratio)

    def test_a_phase_the_paired_rounds_judge_slower_fails_the_speed_gate(self):
        same = compare.compare(compare.read_results(FIXTURES / "base.jsonl"),
                               compare.read_results(FIXTURES / "base.jsonl"))
        untimed = compare.read_results(FIXTURES / "base.jsonl")
        for record in untimed.phases.values():
            record["samples"]["schedule_codegen_ms"] = []
        unjudged = compare.compare(compare.read_results(FIXTURES / "base.jsonl"), untimed)
        slower = [("s.json", "", 1, ab.Paired(6, {}, verdict="slower"))]
        steady = [("s.json", "", 1, ab.Paired(6, {}, verdict="no change"))]
        cases = [(same, steady, ["speed"], []),
                 (same, slower, ["speed"], [("speed", "changes")]),
                 (same, slower, ["outputs", "quality"], []),
                 (unjudged, steady, ["speed"], [("speed", f"not judged: {compare.NO_TIMINGS}")]),
                 (unjudged, slower, ["speed"], [("speed", "changes")])]
        for comparison, paired, answers, failed in cases:
            self.assertEqual(ab.failed_gates(comparison, paired, answers), failed)

    def test_instructions_ratio_beside_the_timing(self):
        paired = ab.paired_phase(entry([2.0] * 6), entry([2.0] * 6), self.PLAN)
        key = (("s.json", ""), 1)
        counted = [ab.Counted({key: 1000}, False), ab.Counted({key: 1100}, False)]
        for given, shown in ((counted, "1.1000"), (None, "-")):
            row = ab.paired_section([("s.json", "", 1, paired)], self.PLAN, given).rows[0]
            self.assertEqual(row[8], shown)

    def test_outliers_are_listed(self):
        sides = {"base": {("s.json", ""): {1: entry([2.0, 2.01, 1.99, 2.0, 2.02, 2.0]),
                                           2: entry([1.0] * 6)}},
                 "new": {("s.json", ""): {1: entry([2.0, 2.0, 9.0, 2.01, 1.99, 2.0]),
                                          2: entry([1.0, 1.0, 1.0, 1.0, 1.01, 1.0])}}}
        outliers = ab.find_outliers(sides, self.PLAN)
        self.assertEqual([o.where for o in outliers], ["s.json phase 1 plain new round 3", "round 3"])
        self.assertEqual(outliers[0].value, 9.0)
        # The round's ratio: the geometric mean of its phases' ratios.
        self.assertAlmostEqual(outliers[1].value, math.sqrt(9.0 / 1.99))
        self.assertEqual(outliers[0].typical, 2.0)
        self.assertIn("beyond 3 MADs", outliers[0].why)
        many = [ab.Outlier(f"round {i}", 1.0 + i / 100, 1.0, "far") for i in range(1, 51)]
        section = ab.outliers_section(many)
        self.assertEqual(section.lines[1], "the 40 farthest from their fellows are listed")
        self.assertEqual([row[0] for row in section.rows],
                         [f"round {i}" for i in range(11, 51)])
        # Timings that differ by less than the band are no outliers, whatever their MAD.
        self.assertEqual(ab.far([1.0, 1.0, 1.0, 1.0, 1.01], 0.02), [])
        self.assertEqual(ab.far([1.0, 1.0, 1.0, 1.0, 1.03], 0.02), [4])
        # A microsecond step on a 29 microsecond phase is no outlier either.
        self.assertEqual(ab.log_floor(0.02, 0.029), math.log1p(0.003 / 0.029))


if __name__ == "__main__":
    unittest.main()
