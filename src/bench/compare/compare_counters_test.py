"""Tests of compare.py's instruction-count answer: exact counts, reported without statistics."""

import copy
import unittest

import compare
from compare_testing import ALPHA, TempFolder, fixture


def with_instructions(records, per_run, changed=None, factor=1.0):
    """A copy of `records` whose phases count `per_run` instructions in every timed run, the
    phase `changed` (snapshot, phase) `factor` times as many."""
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] == "header":
            record["counter"] = "perf"
        if record["record"] != "phase":
            continue
        scale = factor if (record["snapshot"], record["phase"]) == changed else 1.0
        count = len(record["samples"]["schedule_codegen_ms"])
        record["instructions"] = [round(per_run * scale) + i % 2 for i in range(count)]
    return records


class CountersTest(TempFolder):
    def setUp(self):
        super().setUp()
        self.base = with_instructions(fixture("base.jsonl"), 2_000_000)

    def test_changes_beyond_a_tenth_of_a_percent_are_reported(self):
        cases = [("equal", 1.0, "unchanged"), ("+0.05%", 1.0005, "unchanged"),
                 ("-0.05%", 0.9995, "unchanged"), ("+1%", 1.01, "more instructions"),
                 ("-1%", 0.99, "fewer instructions")]
        for name, factor, change in cases:
            with self.subTest(name):
                new = with_instructions(fixture("base.jsonl"), 2_000_000, (ALPHA, 2), factor)
                comparison = self.compare_records(self.base, new)
                entries = comparison.counters.entries
                self.assertEqual(len(entries), 7)
                [entry] = [e for e in entries if (e.snapshot, e.phase, e.options) == (ALPHA, 2, "")]
                self.assertEqual(entry.change, change)
                self.assertAlmostEqual(entry.ratio, factor, places=6)
                self.assertEqual({e.change for e in entries if e is not entry}, {"unchanged"})
                text = compare.render_text(comparison)
                markdown = compare.render_markdown(comparison)
                html = compare.render_html(comparison)
                self.assertIn("Instructions\n  median instructions per timed run new/base (counted "
                              "by perf), exact counts without statistics: "
                              f"{int(change == 'more instructions')} more, "
                              f"{int(change == 'fewer instructions')} fewer, "
                              f"{6 + (change == 'unchanged')} unchanged of 7 phases counted in "
                              "both runs (a change is beyond 0.1%)\n", text)
                self.assertIn("<h2>Instructions</h2>", html)
                if change == "unchanged":
                    self.assertNotIn("| change |", markdown)
                    continue
                self.assertIn(f"| {ALPHA} | 2 | plain | 2000000 | {2_000_000 * factor:.0f} | "
                              f"{factor:.4f} | {100 * (factor - 1):+.2f}% | **{change}** |"
                              if change == "more instructions" else
                              f"| {ALPHA} | 2 | plain | 2000000 | {2_000_000 * factor:.0f} | "
                              f"{factor:.4f} | {100 * (factor - 1):+.2f}% | {change} |",
                              markdown.splitlines())

    def test_counts_stand_apart_from_the_timings(self):
        # Timings alike, one phase counting 1% more: only the counters say so.
        new = with_instructions(fixture("base.jsonl"), 2_000_000, (ALPHA, 2), 1.01)
        comparison = self.compare_records(self.base, new)
        self.assertNotIn("speed", compare.changed_answers(comparison))
        self.assertEqual({e.verdict for e in comparison.speed.entries}, {"no change"})
        self.assertEqual([e.change for e in comparison.counters.entries].count(
            "more instructions"), 1)

    def test_files_without_counts_have_no_section(self):
        plain = fixture("base.jsonl")
        comparison = self.compare_records(plain, plain)
        self.assertEqual(comparison.counters.entries, [])
        self.assertNotIn("Instructions", compare.render_text(comparison))
        one_side = self.compare_records(self.base, plain)
        self.assertIn("instructions counted on one side only in 7 phases: not compared",
                      one_side.warnings)
        other = copy.deepcopy(self.base)
        other[0]["counter"] = "callgrind"
        self.assertIn("the runs counted instructions differently (base perf, new callgrind): "
                      "their counts may not be comparable",
                      self.compare_records(self.base, other).warnings)
        self.assertIn("(counted by perf and callgrind)",
                      compare.render_text(self.compare_records(self.base, other)))


if __name__ == "__main__":
    unittest.main()
