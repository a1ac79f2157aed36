"""Tests of compare.py ab, which runs two builds alternately (fake ones here)."""

import contextlib
import io
import json
import os
import unittest
from pathlib import Path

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
        """Runs `ab` in-process; returns (exit status, report, base records, new records)."""
        prefix = str(self.folder / "run")
        argv = ["ab", str(FIXTURES / old), str(FIXTURES / new), self.snapshots, "-o", prefix, *args]
        with contextlib.redirect_stdout(io.StringIO()) as out, \
                contextlib.redirect_stderr(io.StringIO()):
            status = compare.main(argv)
        records = [[json.loads(line) for line in
                    Path(f"{prefix}.{side}.jsonl").read_text().splitlines()]
                   for side in ("base", "new")]
        return status, out.getvalue(), *records

    def test_slower_build_is_slower_on_every_phase(self):
        status, report, base, new = self.ab("fake_vexa_tests.py", "fake_vexa_tests_slow.py",
                                            "--rounds", "5", "--iterations", "2",
                                            "--fail-on", "speed")
        self.assertEqual(status, 1)
        validator = compare.schema_validator()
        for records in (base, new):
            for record in records:
                validator.validate(record)
            phases = [r for r in records if r["record"] == "phase"]
            self.assertEqual([(Path(r["snapshot"]).name, r["phase"]) for r in phases],
                             [("b.json", 1), ("b.json", 2), ("a.json", 5)])
            for r in phases:
                self.assertEqual(len(r["samples"]["schedule_codegen_ms"]), 5)
                self.assertEqual(len(r["samples"]["validation_ms"]), 5)
            self.assertEqual(records[-1]["records"], 3)
            self.assertEqual((records[0]["commit"], records[0]["compiler"]), (None, "unknown"))
        self.assertEqual(find_phase(new, str(Path(self.snapshots, "b.json")), 2)["samples"],
                         {"schedule_codegen_ms": [0.52] * 5, "validation_ms": [0.052] * 5})
        comparison = compare.compare(compare.read_results(self.folder / "run.base.jsonl"),
                                     compare.read_results(self.folder / "run.new.jsonl"))
        self.assertEqual([e.verdict for e in comparison.speed.entries], ["slower"] * 3)
        self.assertEqual(compare.changed_answers(comparison), ["speed"])
        self.assertIn("0 faster, 3 slower, 0 no change", report)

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


if __name__ == "__main__":
    unittest.main()
