"""Tests of the result-file schema and of compare.py (run by CTest as vexa_bench_compare)."""

import contextlib
import copy
import errno
import io
import json
import os
import re
import resource
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

import compare

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
SCRIPT = HERE / "compare.py"
ALPHA = "snapshots/alpha.json"
BETA = "snapshots/beta.json"
GAMMA_ERROR = "phase 4: transfer 2 has no destinations"


def fixture(name):
    """The records of a fixture result file."""
    return [json.loads(line) for line in (FIXTURES / name).read_text().splitlines()]


def scaled(records, factor):
    """A copy of `records` with every timing multiplied by `factor`."""
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] == "phase":
            for name, values in record["samples"].items():
                record["samples"][name] = [value * factor for value in values]
    return records


def with_reference(records, drift=1.0, late_drift=None):
    """A copy of `records` whose phases carry one machine reference sample per timed run.

    The reference and the timings are both multiplied by `drift`; with
    `late_drift` the second half of each phase's runs by that instead, as when
    the machine changes speed in the middle of a phase.
    """
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] != "phase":
            continue
        count = len(record["samples"]["schedule_codegen_ms"])
        factors = [drift if late_drift is None or i < count // 2 else late_drift
                   for i in range(count)]
        record["reference_ms"] = [(4.0 + 0.01 * (i % 3)) * f for i, f in enumerate(factors)]
        for name, values in record["samples"].items():
            record["samples"][name] = [v * f for v, f in zip(values, factors)]
    return records


def run_main(*argv, stdout=None):
    """compare.main_status in-process: (exit status, standard output, standard error)."""
    out = io.StringIO() if stdout is None else stdout
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()) as err:
        status = compare.main_status(list(argv))
    return status, out.getvalue() if stdout is None else "", err.getvalue()


class FailingStream(io.StringIO):
    """Standard output whose writes fail with one error number."""

    def __init__(self, number):
        super().__init__()
        self.number = number

    def write(self, text):
        raise OSError(self.number, os.strerror(self.number))


@contextlib.contextmanager
def address_space_headroom(extra_bytes):
    """Limits this process's address space to what it maps now plus `extra_bytes`."""
    status = Path("/proc/self/status").read_text()
    mapped = int(re.search(r"^VmSize:\s+(\d+) kB", status, re.M).group(1)) * 1024
    old = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra_bytes, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)


def find_phase(records, snapshot, phase, options=""):
    """The phase record of `snapshot`, `phase` and `options`."""
    return next(r for r in records if r["record"] == "phase" and
                (r["snapshot"], r["phase"], r["options"]) == (snapshot, phase, options))


class TempFolder(unittest.TestCase):
    """A test with a fresh temporary folder and a way to write result files into it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="vexa-compare-test-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def write(self, name, records, text_after=""):
        """Writes records as a result file (then `text_after` verbatim); returns its path."""
        path = self.folder / name
        path.write_text("".join(json.dumps(r) + "\n" for r in records) + text_after)
        return str(path)

    def compare_records(self, base, new, **options):
        """The comparison of two record lists."""
        return compare.compare(compare.read_results(self.write("base.jsonl", base)),
                               compare.read_results(self.write("new.jsonl", new)), **options)


class SchemaTest(unittest.TestCase):
    def setUp(self):
        self.validator = compare.schema_validator()

    def test_every_fixture_line_is_a_valid_record(self):
        for path in sorted(FIXTURES.glob("*.jsonl")):
            lines = path.read_text().split("\n")
            # killed.jsonl ends inside a record, as a killed run leaves it.
            complete = lines[:-1] if path.name == "killed.jsonl" else [l for l in lines if l]
            self.assertTrue(complete, path.name)
            for number, line in enumerate(complete, 1):
                with self.subTest(file=path.name, line=number):
                    self.validator.validate(json.loads(line))

    def test_schema_rejects_broken_records(self):
        base = fixture("base.jsonl")
        header, phase, failure, summary = (base[0], base[1], base[7], base[-1])
        cases = [
            ("unknown record kind", {"record": "note"}),
            ("concurrent false with two jobs", dict(header, jobs=2)),
            ("concurrent true with one job", dict(header, concurrent=True)),
            ("schema version 2", dict(header, schema=2)),
            ("shard index 0", dict(header, shard={"index": 0, "count": 2})),
            ("date without time", dict(header, date="2026-05-02")),
            ("upper-case fingerprint",
             dict(phase, result=dict(phase["result"], row_fingerprint="69328DC73039BB5F"))),
            ("failed invariants", dict(phase, result=dict(phase["result"], invariants="FAIL"))),
            ("negative horizon", dict(phase, result=dict(phase["result"], horizon_cycles=-1))),
            ("missing result field", dict(phase, result={k: v for k, v in phase["result"].items()
                                                         if k != "row_words"})),
            ("unknown phase field", dict(phase, extra=1)),
            ("short digest", dict(phase, sha256="abc")),
            ("negative reference", dict(phase, reference_ms=[4.0, -1.0])),
            ("reference among the samples",
             dict(phase, samples=dict(phase["samples"], reference_ms=[4.0]))),
            ("failure without error", {k: v for k, v in failure.items() if k != "error"}),
            ("summary of an unfinished run", dict(summary, complete=False)),
            ("two load averages", dict(summary, load_end=[0.1, 0.2])),
        ]
        for name, record in cases:
            with self.subTest(name):
                self.assertFalse(self.validator.is_valid(record))

    def test_optional_parts_are_accepted(self):
        base = fixture("base.jsonl")
        cases = [
            dict(base[0], shard={"index": 2, "count": 3}, jobs=4, concurrent=True),
            dict(base[1], explore={"best_horizon_cycles": 220, "proven_optimal": False,
                                   "lower_bound_kind": "endpoint", "evaluations": 1200}),
            dict(base[8], sha256=None),
            dict(base[1], reference_ms=[4.1, 4.0, 4.2]),
        ]
        for record in cases:
            with self.subTest(record["record"]):
                self.validator.validate(record)


class ReadTest(TempFolder):
    def test_killed_run_is_read_without_its_cut_line(self):
        results = compare.read_results(FIXTURES / "killed.jsonl")
        self.assertIsNone(results.summary)
        self.assertEqual(len(results.phases), 5)
        self.assertEqual(len(results.warnings), 2)
        self.assertIn("line 7 is cut short", results.warnings[0])
        self.assertIn("incomplete run", results.warnings[1])

    def test_report_says_a_run_is_incomplete(self):
        comparison = compare.compare(compare.read_results(FIXTURES / "base.jsonl"),
                                     compare.read_results(FIXTURES / "killed.jsonl"))
        report = compare.render_text(comparison)
        self.assertIn("new: " + str(FIXTURES / "killed.jsonl"), report)
        self.assertIn("INCOMPLETE (no summary record)", report)
        self.assertIn("cut short", report)
        # Phases and failures the killed run never reached are missing from it, not changed.
        self.assertEqual(compare.output_counts(comparison.outputs)["only in base"], 5)
        self.assertEqual(compare.output_counts(comparison.outputs)["changed"], 0)

    def test_malformed_files_are_refused(self):
        base = fixture("base.jsonl")
        cases = [
            ("bad JSON inside", base[:2], "{not json\n" + json.dumps(base[2]) + "\n",
             ":3: not JSON"),
            ("no header first", base[1:], "", "first record is not a header"),
            ("second header", base[:2] + base[:1], "", ":3: a second header"),
            ("record after the summary", base + base[1:2], "", "follows the summary"),
            ("invalid record", base[:1] + [dict(base[1], phase="one")], "", ":2: phase:"),
            ("empty file", [], "", "first record is not a header"),
        ]
        for name, records, text_after, message in cases:
            with self.subTest(name):
                path = self.write("broken.jsonl", records, text_after)
                with self.assertRaisesRegex(compare.InputError, re.escape(message)):
                    compare.read_results(path)

    def test_hostile_files_are_refused(self):
        base = fixture("base.jsonl")
        phase = json.dumps(base[1])
        samples = '"schedule_codegen_ms": [0.281,'
        self.assertIn(samples, phase)
        summary = json.dumps(base[-1]).replace('"elapsed_seconds": 12.4', '"elapsed_seconds": NaN')
        self.assertIn("NaN", summary)
        deep = 100000

        def first_sample(text):
            """The first phase record with its first sample written as `text`."""
            return phase.replace(samples, samples[:-6] + text + ",")

        cases = [
            ("deep nesting", [phase.replace(samples, '"x": ' + "[" * deep + "]" * deep + ", " +
                                            samples)],
             ":2: JSON nested too deeply to read"),
            ("NaN", [first_sample("NaN")], ":2: NaN is not a JSON number"),
            ("Infinity", [first_sample("Infinity")], ":2: Infinity is not a JSON number"),
            ("-Infinity", [json.dumps(base[2]), first_sample("-Infinity")],
             ":3: -Infinity is not a JSON number"),
            ("overflowing fraction", [first_sample("1e999")],
             ":2: 1e999 is beyond the range of a double"),
            ("overflowing integer", [first_sample("1" + "0" * 400)],
             ":2: 10000000000000000000... (401 characters) is beyond the range of a double"),
            ("NaN on the last line", [phase, summary], ":3: NaN is not a JSON number"),
            ("repeated phase record", [phase, json.dumps(base[2]), phase],
             ':4: phase 1 of snapshots/alpha.json under options "" (sha256 '
             '8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8) is already on '
             'line 2'),
        ]
        for name, lines, message in cases:
            with self.subTest(name):
                path = self.write("hostile.jsonl", base[:1], "\n".join(lines) + "\n")
                with self.assertRaises(compare.RefusedInput) as raised:
                    compare.read_results(path)
                self.assertEqual(str(raised.exception), path + message)
        # As a program: one line naming the file, status 2, no report.
        status, out, err = run_main("compare", str(FIXTURES / "base.jsonl"), path)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, f"Error: {path}{cases[-1][2]}\n")

    def test_missing_file_is_refused(self):
        with self.assertRaisesRegex(compare.InputError, "cannot read"):
            compare.read_results(self.folder / "absent.jsonl")


class OutputsTest(TempFolder):
    def test_identical_files_show_no_change(self):
        base = fixture("base.jsonl")
        comparison = self.compare_records(base, base)
        statuses = {e.status for e in comparison.outputs}
        self.assertEqual(statuses, {"unchanged", "failed in both"})
        self.assertEqual(compare.changed_answers(comparison), [])
        self.assertEqual({e.verdict for e in comparison.speed.entries}, {"no change"})

    def test_one_changed_fingerprint_is_listed_exactly(self):
        base = fixture("base.jsonl")
        new = copy.deepcopy(base)
        find_phase(new, ALPHA, 2)["result"]["row_fingerprint"] = "0000000000000001"
        changes = [e for e in self.compare_records(base, new).outputs
                   if e.status not in compare.UNCHANGED_STATUSES]
        self.assertEqual(changes, [compare.OutputEntry(ALPHA, 2, "", "changed", "row_fingerprint")])

    def test_every_kind_of_difference_is_counted(self):
        comparison = compare.compare(compare.read_results(FIXTURES / "base.jsonl"),
                                     compare.read_results(FIXTURES / "new.jsonl"))
        self.assertEqual(compare.output_counts(comparison.outputs), {
            "unchanged": 3, "changed": 2, "only in base": 1, "only in new": 1,
            "failed in base": 2, "failed in new": 1, "error changed": 1, "failed in both": 1})
        listed = {(e.snapshot, e.phase, e.options): (e.status, e.detail) for e in comparison.outputs
                  if e.status != "unchanged"}
        self.assertEqual(listed, {
            (ALPHA, 1, "--select-widths"):
                ("changed", "horizon_cycles, lower_bound_gap_cycles, row_fingerprint"),
            (ALPHA, 2, ""):
                ("changed", "horizon_cycles, lower_bound_gap_cycles, row_words, row_fingerprint"),
            (BETA, 8, ""):
                ("failed in new", "phase 8: validation: transfer 5 reaches tile 12 at cycle 88, "
                                  "expected 86"),
            (BETA, 9, ""):
                ("error changed", "phase 9: validation: tile 3 sends at cycle 41 while its "
                                  "multiplexer is switching -> phase 9: validation: tile 3 reads "
                                  "its incoming multiplexer before the data arrives"),
            ("snapshots/delta.json", 1, ""): ("only in new", ""),
            ("snapshots/epsilon.json", 2, ""): ("only in base", ""),
            ("snapshots/gamma.json", 4, ""): ("failed in base", GAMMA_ERROR),
            ("snapshots/gamma.json", 5, ""): ("failed in base", GAMMA_ERROR),
            ("snapshots/missing.json", None, ""):
                ("failed in both", "cannot open snapshots/missing.json: No such file or directory"),
        })

    def test_unreadable_snapshot_meets_the_other_run_by_path(self):
        new = fixture("base.jsonl")
        base = [r for r in new if r.get("snapshot") != ALPHA]
        base[0] = dict(base[0], snapshots=[dict(s, sha256=None) if s["path"] == ALPHA else s
                                           for s in base[0]["snapshots"]])
        base.insert(1, {"record": "failure", "snapshot": ALPHA, "sha256": None, "phase": None,
                        "options": "", "error": "cannot open snapshots/alpha.json"})
        alpha = {(e.phase, e.options): e.status for e in self.compare_records(base, new).outputs
                 if e.snapshot == ALPHA}
        # The plain failure covers the plain phases only; --select-widths was not run in base.
        self.assertEqual(alpha, {(1, ""): "failed in base", (2, ""): "failed in base",
                                 (3, ""): "failed in base", (1, "--select-widths"): "only in new"})

    def test_same_content_under_two_paths_counts_once(self):
        base = fixture("base.jsonl")
        copied = dict(find_phase(base, ALPHA, 1), snapshot="snapshots/copy-of-alpha.json")
        results = compare.read_results(self.write("base.jsonl", base[:-1] + [copied, base[-1]]))
        self.assertEqual(len(results.phases), 7)
        self.assertIn("phase records ignored because they repeat an earlier record's snapshot "
                      "content, phase and options: 1", results.warnings[0])


class QualityTest(unittest.TestCase):
    def test_horizon_changes_and_their_mean(self):
        comparison = compare.compare(compare.read_results(FIXTURES / "base.jsonl"),
                                     compare.read_results(FIXTURES / "new.jsonl"))
        quality = comparison.quality
        self.assertEqual((quality.better, quality.worse, quality.equal), (1, 1, 3))
        self.assertAlmostEqual(quality.geometric_mean, (320 / 300 * 240 / 250) ** (1 / 5))
        self.assertEqual(quality.entries, [
            compare.QualityEntry(ALPHA, 1, "--select-widths", 250, 240, 196, 186),
            compare.QualityEntry(ALPHA, 2, "", 300, 320, 180, 200)])
        self.assertEqual(compare.changed_answers(comparison), ["outputs", "quality", "speed"])

    def test_percent_change(self):
        for base, new, expected in [(300, 320, 100 * 20 / 300), (250, 240, -4.0), (7, 7, 0.0),
                                    (0, 5, None)]:
            with self.subTest(base=base, new=new):
                self.assertEqual(compare.percent_change(base, new), expected)


class SpeedTest(TempFolder):
    def setUp(self):
        super().setUp()
        self.base = fixture("base.jsonl")

    def test_verdicts_of_scaled_copies(self):
        # alpha.json phase 3 has 3 samples per side: never enough for p < 0.05.
        cases = [(1.3, "slower"), (1.01, "no change"), (1 / 1.3, "faster"), (1.0, "no change")]
        for factor, verdict in cases:
            with self.subTest(factor=factor):
                speed = self.compare_records(self.base, scaled(self.base, factor)).speed
                verdicts = {(e.snapshot, e.phase, e.options): e.verdict for e in speed.entries}
                self.assertEqual(len(verdicts), 7)
                for e in speed.entries:
                    few = e.base_samples < 5
                    self.assertEqual(e.too_few_samples, few)
                    self.assertEqual(e.verdict, "no change" if few else verdict, e)
                    self.assertAlmostEqual(e.ratio, factor)
                    self.assertLessEqual(e.low, e.ratio * (1 + 1e-9))
                    self.assertGreaterEqual(e.high, e.ratio * (1 - 1e-9))
                self.assertAlmostEqual(speed.geometric_mean, factor)

    def test_verdicts_of_scaled_copies_normalized_by_the_reference(self):
        # Scaling the timings leaves the machine reference alone: the
        # normalized ratio is the factor, as the raw one is.
        base = with_reference(self.base)
        cases = [(1.3, "slower"), (1.01, "no change"), (1 / 1.3, "faster"), (1.0, "no change")]
        for factor, verdict in cases:
            with self.subTest(factor=factor):
                speed = self.compare_records(base, scaled(base, factor)).speed
                self.assertEqual(len(speed.entries), 7)
                for e in speed.entries:
                    self.assertEqual(e.basis, compare.NORMALIZED)
                    self.assertEqual(e.verdict, "no change" if e.too_few_samples else verdict, e)
                    self.assertAlmostEqual(e.ratio, factor)
                    self.assertAlmostEqual(e.raw_ratio, factor)
                    self.assertAlmostEqual(e.reference_ratio, 1.0)
                    self.assertLessEqual(e.low, e.ratio * (1 + 1e-9))
                    self.assertGreaterEqual(e.high, e.ratio * (1 - 1e-9))

    def test_machine_drift_is_no_change(self):
        # The machine 15% slower (or faster) in the new run, for the whole run
        # or from the middle of each phase on: reference and timings move together.
        base = with_reference(self.base)
        cases = [("15% slower", {"drift": 1.15}, 1.15), ("15% faster", {"drift": 1 / 1.15}, 1 / 1.15),
                 ("slower from mid-phase", {"late_drift": 1.15}, None)]
        for name, drift, raw_ratio in cases:
            with self.subTest(name):
                comparison = self.compare_records(base, with_reference(self.base, **drift))
                for e in comparison.speed.entries:
                    self.assertEqual(e.verdict, "no change", e)
                    self.assertAlmostEqual(e.ratio, 1.0)
                    if raw_ratio is not None:
                        self.assertAlmostEqual(e.raw_ratio, raw_ratio)
                        self.assertAlmostEqual(e.reference_ratio, raw_ratio)
                self.assertNotIn("speed", compare.changed_answers(comparison))
        # Judged on raw timings, the same drift is a change.
        raw = self.compare_records(self.base, scaled(self.base, 1.15)).speed
        self.assertIn("slower", {e.verdict for e in raw.entries})

    def test_drift_with_a_real_change_still_shows(self):
        base = with_reference(self.base)
        new = scaled(with_reference(self.base, drift=1.15), 1.3)
        for e in self.compare_records(base, new).speed.entries:
            self.assertEqual(e.verdict, "no change" if e.too_few_samples else "slower", e)
            self.assertAlmostEqual(e.ratio, 1.3)
            self.assertAlmostEqual(e.raw_ratio, 1.3 * 1.15)

    def test_records_without_a_reference_are_judged_raw(self):
        # Old result files and ab runs have no reference: the raw timings
        # are compared, and the report says so.
        base = with_reference(self.base)
        new = scaled(self.base, 1.3)
        comparison = self.compare_records(base, new)
        self.assertEqual({e.basis for e in comparison.speed.entries}, {compare.RAW})
        for e in comparison.speed.entries:
            self.assertAlmostEqual(e.ratio, e.raw_ratio)
        report = compare.render_text(comparison)
        self.assertIn("ratios are of raw timings: the records carry no machine reference", report)
        self.assertIn("raw: no machine reference", report)
        mixed = copy.deepcopy(base)
        del find_phase(mixed, ALPHA, 2)["reference_ms"]
        lines = compare.render_markdown(self.compare_records(base, scaled(mixed, 1.3))).splitlines()
        self.assertTrue(any("ratios are normalized by the machine reference" in line and
                            "1 phases without a reference on one side are judged on raw timings"
                            in line for line in lines))
        self.assertRegex("\n".join(lines), r"\| snapshots/alpha.json \| 2 \| plain \| 5/5 \| "
                                           r"[0-9.]+ \| [0-9.]+ \| 1.300 \| 1.300 \| .* \| "
                                           r"\*\*slower\*\* \| raw: no machine reference \|")

    def test_report_shows_normalized_and_raw_ratios(self):
        base = with_reference(self.base)
        comparison = self.compare_records(base, with_reference(self.base, drift=1.15))
        report = compare.render_markdown(comparison)
        self.assertIn("ratios are normalized by the machine reference (each timing divided by the "
                      "reference timed just before it) in 7 phases; machine reference new/base, "
                      "geometric mean: 1.150", report)
        self.assertIn("| raw ratio | ratio | 95% CI |", report)
        self.assertRegex(report, r"\| snapshots/alpha.json \| 2 \| plain \| 5/5 \| [0-9.]+ \| "
                                 r"[0-9.]+ \| 1.150 \| 1.000 \| .* \| no change \|")

    def test_too_few_samples_are_warned_about(self):
        comparison = self.compare_records(self.base, scaled(self.base, 1.3))
        warnings = [w for w in comparison.warnings if "too few samples" in w]
        self.assertEqual(len(warnings), 1)
        self.assertIn("too few samples in 1 of 7 phases", warnings[0])
        report = compare.render_text(comparison)
        self.assertRegex(report, r"snapshots/alpha.json +3 .* 3/3 .*no change +too few samples")

    def test_millions_of_samples_in_bounded_memory(self):
        # Two million samples a side: every resample index at once would be
        # 160 GB; the interval and test take 1000 samples a side instead.
        count = 2_000_000
        spread = [1.0 + 0.01 * i for i in range(10)]
        files = []
        for side, factor in (("base", 1.0), ("new", 1.3)):
            phase = dict(find_phase(self.base, ALPHA, 2), samples={"schedule_codegen_ms": [],
                                                                   "validation_ms": [0.1]})
            values = ", ".join([repr(v * factor) for v in spread] * (count // len(spread)))
            line = json.dumps(phase).replace('"schedule_codegen_ms": []',
                                             f'"schedule_codegen_ms": [{values}]')
            files.append(self.write(f"{side}.jsonl", self.base[:1], line + "\n"))
        with address_space_headroom(1 << 30):
            comparison = compare.compare(*map(compare.read_results, files))
        [entry] = comparison.speed.entries
        self.assertEqual((entry.base_samples, entry.new_samples), (count, count))
        self.assertTrue(entry.thinned)
        self.assertEqual(entry.verdict, "slower")
        self.assertAlmostEqual(entry.ratio, 1.3)
        self.assertLess(entry.low, 1.3 * (1 + 1e-9))
        self.assertGreater(entry.high, 1.3 * (1 - 1e-9))
        self.assertIn("more than 1000 samples on a side in 1 of 1 phases: their interval and test "
                      "are taken over 1000 samples a side, evenly spaced in run order (their "
                      "medians and ratios over all)", comparison.warnings)
        self.assertRegex(compare.render_text(comparison),
                         r"2000000/2000000 .* slower +raw: no machine reference; interval and "
                         r"test over 1000 samples a side\n")

    def test_thinning_keeps_evenly_spaced_samples(self):
        samples = np.arange(10_000, dtype=float)
        kept = compare.thinned(samples)
        self.assertEqual(len(kept), compare.MOST_SAMPLES)
        self.assertEqual((kept[0], kept[-1]), (0.0, 9999.0))
        self.assertTrue(np.all(np.diff(kept) >= 9))
        few = samples[:compare.MOST_SAMPLES]
        self.assertIs(compare.thinned(few), few)
        # Ordinary sample counts are resampled all at once, as they always were.
        self.assertIsNone(compare.bootstrap_batch(samples[:5], samples[:100]))
        self.assertEqual(compare.bootstrap_batch(samples[:5], kept), (1 << 20) // 1000)

    def test_smallest_reachable_p_value(self):
        cases = [(3, 3, 0.1), (3, 4, 2 / 35), (4, 4, 2 / 70), (5, 5, 2 / 252), (0, 5, 1.0),
                 (1, 1, 1.0), (2_000_000, 2_000_000, 0.0)]
        for n1, n2, expected in cases:
            with self.subTest(n1=n1, n2=n2):
                self.assertAlmostEqual(compare.smallest_p_value(n1, n2), expected)

    def test_interval_is_the_same_on_every_run(self):
        new = scaled(self.base, 1.05)
        first = self.compare_records(self.base, new).speed
        second = self.compare_records(self.base, new).speed
        self.assertEqual([(e.low, e.high) for e in first.entries],
                         [(e.low, e.high) for e in second.entries])
        self.assertEqual((first.low, first.high), (second.low, second.high))

    def test_concurrency_mismatch_is_not_judged_unless_allowed(self):
        new = scaled(self.base, 1.3)
        new[0] = dict(new[0], jobs=4, concurrent=True)
        refused = self.compare_records(self.base, new)
        self.assertFalse(refused.speed.judged)
        self.assertIn("base jobs=1 concurrent=false, new jobs=4 concurrent=true",
                      refused.speed.reason)
        self.assertNotIn("speed", compare.changed_answers(refused))
        self.assertIn("Speed\n  not judged: the runs differ in concurrency",
                      compare.render_text(refused))
        allowed = self.compare_records(self.base, new, allow_concurrency_mismatch=True)
        self.assertTrue(allowed.speed.judged)
        self.assertIn("speed", compare.changed_answers(allowed))
        self.assertTrue(any("judged anyway" in w for w in allowed.warnings))

    def test_load_differences(self):
        cases = [(0.5, 0.6, False), (0.5, 1.6, True), (4.0, 9.0, True), (8.0, 8.9, False),
                 (0.0, 0.0, False), (1.0, 2.1, True)]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(compare.loads_differ(a, b), expected)
        new = copy.deepcopy(self.base)
        new[0]["load_start"] = [6.0, 5.0, 4.0]
        warnings = self.compare_records(self.base, new).warnings
        self.assertEqual([w for w in warnings if "load" in w],
                         ["the 1-minute load average at the start differs between the runs "
                          "(base 0.52, new 6.00): timings may not be comparable"])


class FormatTest(TempFolder):
    def setUp(self):
        super().setUp()
        self.comparison = compare.compare(compare.read_results(FIXTURES / "base.jsonl"),
                                          compare.read_results(FIXTURES / "new.jsonl"))

    def test_markdown_has_the_three_tables(self):
        report = compare.render_markdown(self.comparison)
        for line in ["## Outputs", "## Schedule quality", "## Speed",
                     "| snapshot | phase | options | status | fields / error |",
                     "| snapshots/alpha.json | 2 | plain | **changed** | horizon_cycles, "
                     "lower_bound_gap_cycles, row_words, row_fingerprint |",
                     "| snapshots/alpha.json | 2 | plain | 300 | 320 | **+20** | **+6.7%** | 180 | "
                     "200 | +20 | +11.1% |"]:
            self.assertIn(line, report.splitlines())
        self.assertRegex(report, r"\| snapshots/alpha.json \| 2 \| plain \| 5/5 \| 1.405 \| "
                                 r"1.530 \| 1.089 \| .* \| \*\*slower\*\* \|")

    def test_html_is_one_self_contained_page(self):
        page = compare.render_html(self.comparison)
        self.assertTrue(page.startswith("<!DOCTYPE html>"))
        self.assertEqual(page.count("<svg"), 2)  # speed ratios, horizon changes
        self.assertEqual(page.count("<table>"), 3)
        self.assertNotRegex(page, r"""(src|href)\s*=\s*["']?\s*(https?:)?//""")
        self.assertNotIn("<script", page)
        self.assertNotIn("<?xml", page)
        self.assertEqual(page, compare.render_html(self.comparison))  # the same on every run

    def test_html_embeds_both_timelines(self):
        timeline = str(FIXTURES / "fake_vexa_timeline.py")
        missing = str(self.folder / "no-such-timeline")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            page = compare.render_html(self.comparison, ("snap.json", 5, timeline, missing))
        frames = re.findall(r'<iframe title="base: [^"]*" srcdoc="([^"]*)"', page)
        self.assertEqual(frames, ['&lt;!DOCTYPE html&gt;&lt;p class=&quot;timeline&quot;&gt;'
                                  'phase 5 of &quot;snap.json&quot; &amp; more&lt;/p&gt;\n'])
        self.assertIn("<h3>new: " + missing, page)
        self.assertIn("cannot run " + missing, err.getvalue())

    def test_colour_only_when_asked(self):
        self.assertNotIn("\033[", compare.render_text(self.comparison))
        coloured = compare.render_text(self.comparison, colour=True)
        self.assertIn("\033[31mchanged\033[0m", coloured)
        self.assertIn("\033[32mfaster\033[0m", coloured)

    def test_text_columns_are_aligned(self):
        lines = compare.render_text(self.comparison).splitlines()
        at = next(i for i, line in enumerate(lines) if "verdict" in line)
        header, rows = lines[at], lines[at + 1:at + 6]
        verdict = header.index("verdict")  # a text column: left-aligned
        p_end = header.index("  verdict")  # a number column: right-aligned
        for row in rows:
            with self.subTest(row):
                self.assertRegex(row[verdict:], r"^(no change|faster|slower)")
                self.assertRegex(row[:p_end], r"\d$")
                self.assertEqual(row[p_end:p_end + 2], "  ")


class CommandLineTest(TempFolder):
    """Exit statuses of the script's main, in-process (WritingTest runs it as a program)."""

    def test_exit_statuses(self):
        base, new = str(FIXTURES / "base.jsonl"), str(FIXTURES / "new.jsonl")
        broken = self.write("broken.jsonl", [], "{\n{}\n")
        every = "--fail-on=outputs,quality,speed"
        cases = [
            ([base, base, every], 0),
            ([base, new], 0),
            ([base, new, "--fail-on", "outputs"], 1),
            ([base, new, "--fail-on", "quality"], 1),
            ([base, new, "--fail-on", "speed"], 1),
            ([base, new, "--fail-on", "speed", "--threshold", "0.2"], 0),
            ([base, str(FIXTURES / "killed.jsonl"), "--fail-on", "quality,speed"], 0),
            ([base, str(self.folder / "absent.jsonl")], 2),
            ([base, broken], 2),
            ([base, new, "--fail-on", "outputs,size"], 2),
            ([base, new, "--alpha", "1.5"], 2),
            ([base, new, "--format", "pdf"], 2),
            ([base, new, "--format", "html", "--timeline-phase", "3"], 2),
            ([base], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args[2:] or args):
                returned, out, err = run_main("compare", *args)
                self.assertEqual(returned, status, err)
                if status == 2:
                    self.assertTrue(err.strip())
                    self.assertEqual(out, "")

    def test_report_files_in_every_format(self):
        cases = [("text", "Outputs\n"), ("md", "## Outputs\n"), ("html", "<h2>Outputs</h2>")]
        for form, marker in cases:
            with self.subTest(form):
                output = self.folder / f"report.{form}"
                status, out, err = run_main("compare", str(FIXTURES / "base.jsonl"),
                                            str(FIXTURES / "new.jsonl"), "--format", form,
                                            "-o", str(output))
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "")
                report = output.read_text()
                self.assertIn(marker, report)
                self.assertNotIn("\033[", report)


class WritingTest(TempFolder):
    """Standard output and report files that cannot be written."""

    def setUp(self):
        super().setUp()
        self.pair = [str(FIXTURES / "base.jsonl"), str(FIXTURES / "new.jsonl")]

    def test_standard_output_failures(self):
        cases = [(errno.ENOSPC, "Error: write standard output\n\nCaused by:\n    No space left on "
                                "device (os error 28)\n"),
                 (errno.EIO, "Error: write standard output\n\nCaused by:\n    Input/output error "
                             "(os error 5)\n"),
                 (errno.EPIPE, "")]  # a reader that has gone needs no message
        for number, message in cases:
            with self.subTest(errno.errorcode[number]):
                status, _, err = run_main("compare", *self.pair, stdout=FailingStream(number))
                self.assertEqual((status, err), (1, message))

    def test_standard_output_of_the_program(self):
        # The real descriptor 1, where the interpreter itself would otherwise
        # report a failed flush at exit.
        script = [sys.executable, str(SCRIPT), "compare", *self.pair]
        cases = [("full disk", ["sh", "-c", 'exec "$0" "$@" >/dev/full', *script],
                  "No space left on device (os error 28)"),
                 ("closed", ["sh", "-c", 'exec "$0" "$@" >&-', *script],
                  "Bad file descriptor (os error 9)")]
        for name, command, cause in cases:
            with self.subTest(name):
                run = subprocess.run(command, stderr=subprocess.PIPE, text=True, check=False)
                self.assertEqual((run.returncode, run.stderr),
                                 (1, f"Error: write standard output\n\nCaused by:\n    {cause}\n"))

    def test_report_files_are_whole_or_absent(self):
        (self.folder / "real").mkdir()
        real = self.folder / "real" / "report.md"
        real.write_text("old")
        real.chmod(0o640)
        link = self.folder / "link.md"
        link.symlink_to("real/report.md")
        cases = [(str(link), real), (str(real), real), ("/dev/null", None)]
        for target, written in cases:
            with self.subTest(target):
                status, out, err = run_main("compare", *self.pair, "--format", "md", "-o", target)
                self.assertEqual((status, out, err), (0, "", ""))
                if written is not None:
                    self.assertTrue(written.read_text().startswith("# vexa-bench comparison\n"))
                    self.assertEqual(stat.S_IMODE(written.stat().st_mode), 0o640)
        self.assertTrue(link.is_symlink())
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertEqual(sorted(p.name for p in (self.folder / "real").iterdir()), ["report.md"])
        missing = self.folder / "absent" / "report.md"
        failures = [(str(missing), "No such file or directory (os error 2)"),
                    ("/dev/full", "No space left on device (os error 28)")]
        for target, cause in failures:
            with self.subTest(target):
                status, out, err = run_main("compare", *self.pair, "-o", target)
                self.assertEqual((status, out, err),
                                 (1, "", f"Error: write {target}\n\nCaused by:\n    {cause}\n"))
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["link.md", "real"])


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
        records = [[json.loads(line) for line in Path(f"{prefix}.{side}.jsonl").open()]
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
        one_round = [[name, [snapshot, *common, *options]]
                     for snapshot in (b, a)
                     for options in ([], ["--select-widths", "--replay-cache"])
                     for name in ("fake_vexa_tests.py", "fake_vexa_tests_slow.py")]
        self.assertEqual(runs, one_round * 2)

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
        self.assertEqual(compare.parse_report(stdout), [{
            "phase": 1,
            "result": {"transfers": 4, "destinations": 4, "initial_horizon_cycles": 224,
                       "horizon_cycles": 224, "endpoint_lower_bound_cycles": 54,
                       "lower_bound_gap_cycles": 170, "neighborhood_improvements": 0,
                       "row_words": 28, "maximum_row_words": 7, "reused": False,
                       "row_fingerprint": "69328dc73039bb5f", "invariants": "PASS"},
            "schedule_codegen_ms": 0.279, "validation_ms": 0.021}])
        with self.assertRaisesRegex(compare.InputError, "rowWords"):
            compare.parse_report(line.replace("rowWords=28 ", ""))

    def test_snapshot_search(self):
        b, a = str(Path(self.snapshots, "b.json")), str(Path(self.snapshots, "deep", "a.json"))
        self.assertEqual(compare.find_snapshots([self.snapshots]), [b, a])
        self.assertEqual(compare.find_snapshots([b, self.snapshots]), [b, b, a])
        empty = self.folder / "empty"
        empty.mkdir()
        for paths in ([str(self.folder / "absent")], [str(empty)]):
            with self.assertRaises(compare.InputError):
                compare.find_snapshots(paths)


if __name__ == "__main__":
    unittest.main()
