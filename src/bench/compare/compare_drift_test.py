"""Tests of compare.py's speed verdicts against a moving machine: the reference, rounds."""

import copy
import unittest

import compare
from compare_testing import (ALPHA, TempFolder, find_phase, fixture, run_main, scaled,
                             with_reference, with_rounds, without_rounds)


class MachineDriftTest(TempFolder):
    def setUp(self):
        super().setUp()
        self.base = fixture("base.jsonl")

    def test_verdicts_follow_the_raw_timings_whatever_one_reference_says(self):
        # One phase's reference moves against its timings while the run's
        # reference as a whole stays within the band. Dividing by it turned a
        # faster build slower (and a slower one faster); raw timings do not.
        cases = [("faster, reference steady", 0.75, 1.0, "faster"),
                 ("faster, reference faster still", 0.75, 0.6, "faster"),
                 ("slower, reference slower still", 1.3, 1.5, "slower"),
                 ("unchanged, reference slower", 1.0, 1.3, "no change")]
        base = with_reference(self.base)
        for name, timing, reference, verdict in cases:
            with self.subTest(name):
                new = with_reference(self.base)
                phase = find_phase(new, ALPHA, 2)
                phase["samples"]["schedule_codegen_ms"] = [
                    v * timing for v in phase["samples"]["schedule_codegen_ms"]]
                phase["reference_ms"] = [v * reference for v in phase["reference_ms"]]
                comparison = self.compare_records(base, new)
                self.assertTrue(comparison.speed.judged)
                self.assertFalse(comparison.speed.reference.moved)
                entry = next(e for e in comparison.speed.entries
                             if (e.snapshot, e.phase, e.options) == (ALPHA, 2, ""))
                self.assertAlmostEqual(entry.ratio, timing)
                self.assertEqual(entry.verdict, verdict)
                others = {e.verdict for e in comparison.speed.entries if e is not entry}
                self.assertEqual(others, {"no change"})

    def test_reference_moved_beyond_the_band_withholds_verdicts(self):
        # The machine 15% slower (or faster) in the new run, for the whole run
        # or from the middle of each phase on: no speed verdict can be trusted.
        base = with_reference(self.base)
        cases = [("15% slower", {"drift": 1.15}, False),
                 ("15% faster", {"drift": 1 / 1.15}, False),
                 ("slower from mid-phase", {"late_drift": 1.15}, False),
                 ("1.5% slower, within the band", {"drift": 1.015}, True)]
        for name, drift, judged in cases:
            with self.subTest(name):
                new = scaled(with_reference(self.base, **drift), 1.3)
                comparison = self.compare_records(base, new)
                speed = comparison.speed
                self.assertEqual(speed.judged, judged)
                self.assertEqual(len(speed.entries), 7)
                if judged:
                    self.assertIn("slower", {e.verdict for e in speed.entries})
                    self.assertEqual(speed.unjudged, "")
                    continue
                self.assertEqual(speed.reason, "the machine ran at a different speed between "
                                               "these runs; use `vexa-bench ab`")
                self.assertEqual(speed.unjudged, speed.reason)
                self.assertEqual({e.verdict for e in speed.entries}, {"not judged"})
                self.assertIsNone(speed.geometric_mean)
                self.assertNotIn("speed", compare.changed_answers(comparison))
                self.assertEqual(compare.failed_gates(comparison, ["speed"]),
                                 [("speed", "not judged: " + speed.reason)])
                report = compare.render_text(comparison)
                self.assertIn("Speed\n  not judged: the machine ran at a different speed between "
                              "these runs; use `vexa-bench ab`\n", report)
                self.assertNotIn("geometric mean over phases", report)
                paths = [self.write("b.jsonl", base), self.write("n.jsonl", new)]
                status, _, err = run_main("compare", *paths, "--fail-on", "speed")
                self.assertEqual(status, 1)
                self.assertEqual(err, "vexa-bench compare: speed not judged: the machine ran at a "
                                      "different speed between these runs; use `vexa-bench ab`\n")
        # Without a reference on both sides the same drift is judged raw.
        raw = self.compare_records(self.base, scaled(with_reference(self.base), 1.15)).speed
        self.assertTrue(raw.judged)
        self.assertIsNone(raw.reference)
        self.assertIn("slower", {e.verdict for e in raw.entries})

    def test_drift_across_rounds_widens_the_intervals(self):
        # One build run twice (A/A), the machine 4% slower in some rounds: the
        # medians differ by 4%. Resampled sample by sample the geometric mean's
        # interval excludes 1.0; resampled round by round it contains it, as
        # does every phase's.
        base = with_rounds(self.base, [1.0, 1.0, 1.0, 1.04, 1.04], 20)
        new = with_rounds(self.base, [1.04, 1.04, 1.04, 1.0, 1.0], 20)
        cases = [("rounds", base, new, True), ("samples", without_rounds(base),
                                                without_rounds(new), False)]
        for name, b, n, contains_one in cases:
            with self.subTest(name):
                speed = self.compare_records(b, n).speed
                self.assertAlmostEqual(speed.geometric_mean, 1.04, places=2)
                self.assertEqual(speed.low <= 1.0 <= speed.high, contains_one,
                                 (speed.low, speed.high))
                if contains_one:
                    for e in speed.entries:
                        self.assertLessEqual(e.low, 1.0, e)
                        self.assertGreaterEqual(e.high, 1.0, e)
                        self.assertEqual(e.verdict, "no change", e)
        comparison = self.compare_records(base, new)
        self.assertIn("intervals resample whole rounds (base 5 rounds, new 5 rounds; drawn for "
                      "each run on its own)", compare.render_text(comparison))
        self.assertEqual(compare.failed_gates(comparison, ["speed"]), [])
        # ab's files pair round r of both builds: drift shared by both sides cancels.
        shared = [1.0, 1.04, 1.0, 1.04, 1.0]
        paired = compare.compare(*(compare.read_results(self.write(f"{side}.jsonl", records))
                                   for side, records in (("b", with_rounds(self.base, shared, 20)),
                                                         ("n", with_rounds(self.base, shared,
                                                                           20)))),
                                 pairing=compare.Pairing.BY_ROUND)
        self.assertAlmostEqual(paired.speed.low, 1.0)
        self.assertAlmostEqual(paired.speed.high, 1.0)
        self.assertIn("drawn together, round by round", compare.render_text(paired))

    def test_per_sample_lists_of_the_wrong_length_are_refused(self):
        for name in ("sample_rounds", "instructions"):
            with self.subTest(name):
                records = copy.deepcopy(self.base)
                find_phase(records, ALPHA, 2)[name] = [0, 1]
                path = self.write("short.jsonl", records)
                with self.assertRaisesRegex(compare.InputError,
                                            f":3: {name}: 2 entries for 5 schedule_codegen_ms "
                                            "samples$"):
                    compare.read_results(path)


if __name__ == "__main__":
    unittest.main()
