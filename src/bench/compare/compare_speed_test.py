"""Tests of compare.py's speed answer."""

import copy
import json
import unittest

import numpy as np

import compare
from compare_testing import (ALPHA, TempFolder, address_space_headroom, find_phase, fixture,
                             scaled, with_reference)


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

    def test_verdicts_of_scaled_copies_beside_a_steady_reference(self):
        # Scaling the timings leaves the machine reference alone: it stays
        # within the noise band, and the raw ratio is the factor.
        base = with_reference(self.base)
        cases = [(1.3, "slower"), (1.01, "no change"), (1 / 1.3, "faster"), (1.0, "no change")]
        for factor, verdict in cases:
            with self.subTest(factor=factor):
                speed = self.compare_records(base, scaled(base, factor)).speed
                self.assertTrue(speed.judged)
                self.assertEqual(len(speed.entries), 7)
                self.assertAlmostEqual(speed.reference.ratio, 1.0)
                self.assertFalse(speed.reference.moved)
                for e in speed.entries:
                    self.assertEqual(e.verdict, "no change" if e.too_few_samples else verdict, e)
                    self.assertAlmostEqual(e.ratio, factor)
                    self.assertLessEqual(e.low, e.ratio * (1 + 1e-9))
                    self.assertGreaterEqual(e.high, e.ratio * (1 - 1e-9))

    def test_records_without_a_reference_are_judged_raw(self):
        # Old result files and ab runs have no reference: the raw timings
        # are compared as always, and the report says that nothing checked the machine.
        base = with_reference(self.base)
        new = scaled(self.base, 1.3)
        comparison = self.compare_records(base, new)
        self.assertIsNone(comparison.speed.reference)
        report = compare.render_text(comparison)
        self.assertIn("ratios are of raw timings (not divided by the machine reference); no "
                      "machine reference in both runs: whether the machine ran at the same speed "
                      "is not checked; intervals resample single timed runs (no rounds "
                      "recorded)\n", report)
        # A phase without a reference on one side leaves the check to the others.
        mixed = copy.deepcopy(base)
        del find_phase(mixed, ALPHA, 2)["reference_ms"]
        comparison = self.compare_records(base, scaled(mixed, 1.3))
        self.assertEqual(comparison.speed.reference.phases, 6)
        lines = compare.render_markdown(comparison)
        self.assertRegex(lines, r"\| snapshots/alpha.json \| 2 \| plain \| 5/5 \| "
                                r"[0-9.]+ \| [0-9.]+ \| 1.300 \| .* \| \*\*slower\*\* \|   \|")

    def test_report_names_the_basis(self):
        base = with_reference(self.base)
        cases = [(1.15, "- ratios are of raw timings (not divided by the machine reference); "
                        "machine reference median new/base 1.150 (base 4.010 ms, new 4.611 ms, 7 "
                        "phases), beyond the noise band [0.980, 1.020]; intervals resample single "
                        "timed runs (no rounds recorded)"),
                 (1.01, "- ratios are of raw timings (not divided by the machine reference); "
                        "machine reference median new/base 1.010 (base 4.010 ms, new 4.050 ms, 7 "
                        "phases), within the noise band [0.980, 1.020]; intervals resample single "
                        "timed runs (no rounds recorded); intervals widened to hold the machine "
                        "reference's change (1.010) taken out")]
        for drift, line in cases:
            with self.subTest(drift=drift):
                comparison = self.compare_records(base, with_reference(self.base, drift=drift))
                report = compare.render_markdown(comparison)
                self.assertIn(line, report.splitlines())
                self.assertIn("| ratio | 95% CI | p | verdict |", report)
                self.assertNotIn("raw ratio", report)
                warned = [w for w in comparison.warnings if "machine ran" in w]
                self.assertEqual(len(warned), drift > 1.02)

    def test_intervals_hold_the_drift_the_machine_reference_saw(self):
        # The same build on a machine that slowed down by 1.5% between the two
        # runs, its reference with it: no verdict and a geometric mean whose
        # interval holds 1.0, where the same timings without a reference
        # would exclude it.
        seen = self.compare_records(with_reference(self.base),
                                    with_reference(self.base, drift=1.015))
        self.assertLessEqual(seen.speed.low, 1.0)
        self.assertGreaterEqual(seen.speed.high, 1.0)
        self.assertEqual({e.verdict for e in seen.speed.entries}, {"no change"})
        unseen = self.compare_records(self.base, scaled(self.base, 1.015))
        self.assertGreater(unseen.speed.low, 1.0)
        # A real change of 10% beyond the drift still shows.
        slower = self.compare_records(with_reference(self.base),
                                      scaled(with_reference(self.base, drift=1.015), 1.1))
        self.assertGreater(slower.speed.low, 1.02)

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
                         r"2000000/2000000 .* slower +interval and test over 1000 samples a "
                         r"side\n")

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

    def test_the_one_verdict_rule(self):
        # Both the test and the whole interval must clear the band [1/1.02, 1.02].
        cases = [(0.01, 1.03, 1.10, "slower"), (0.01, 0.90, 0.97, "faster"),
                 (0.05, 1.03, 1.10, "no change"), (0.20, 0.90, 0.97, "no change"),
                 (0.01, 1.01, 1.10, "no change"), (0.01, 0.90, 0.99, "no change"),
                 (0.01, 1.02, 1.10, "no change"), (0.01, 0.90, 1 / 1.02, "no change"),
                 (0.01, 0.90, 1.10, "no change")]
        for p_value, low, high, expected in cases:
            with self.subTest(p=p_value, low=low, high=high):
                self.assertEqual(compare.speed_verdict(p_value, low, high, 0.05, 0.02), expected)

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

    def test_timings_of_different_machines_are_never_judged(self):
        # A merge of shards from two machines: outputs and quality still
        # compare, speed does not, whichever side it is and whatever is allowed.
        machines = [{"cpu": "Alpha 9000", "cores": 16}, {"cpu": "Beta 7", "cores": 8}]
        mixed = scaled(self.base, 1.3)
        mixed[0] = dict(mixed[0], machines=machines)
        for base, new, side in [(self.base, mixed, "new"), (mixed, self.base, "base")]:
            for allowed in (False, True):
                with self.subTest(side=side, allowed=allowed):
                    comparison = self.compare_records(base, new,
                                                      allow_concurrency_mismatch=allowed)
                    reason = (f"timings from different machines ({side} merges shards run on 2 "
                              "machines: Alpha 9000 (16 cores), Beta 7 (8 cores))")
                    self.assertFalse(comparison.speed.judged)
                    self.assertEqual(comparison.speed.reason, reason)
                    self.assertEqual(comparison.speed.unjudged, reason)
                    self.assertEqual(comparison.speed.entries, [])
                    self.assertNotIn("speed", compare.changed_answers(comparison))
                    self.assertEqual(compare.failed_gates(comparison, ["speed"]),
                                     [("speed", f"not judged: {reason}")])
                    self.assertIn(f"Speed\n  not judged: {reason}\n",
                                  compare.render_text(comparison))
                    self.assertEqual(comparison.outputs,
                                     self.compare_records(self.base, self.base).outputs)
        # One machine in each file: judged as before.
        one = scaled(self.base, 1.3)
        one[0] = dict(one[0], machine=machines[1])
        self.assertTrue(self.compare_records(self.base, one).speed.judged)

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


if __name__ == "__main__":
    unittest.main()
