"""Tests of the result-file schema, of reading result files, of the outputs and quality answers
and of the report formats (run by CTest, as vexa_bench_compare.*, one process per file)."""

import contextlib
import copy
import io
import json
import re
import unittest
from unittest import mock

import compare
from compare_testing import (ALPHA, BETA, FIXTURES, GAMMA_ERROR, HERE, TempFolder, find_phase,
                             fixture, run_main, scaled, with_reference)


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


class FieldReads(dict):
    """A record that notes the path of every field read from it, such as "phase.result.row_words".

    Its objects are FieldReads too, and so are the objects in its lists ("header.snapshots[].path").
    """

    def __init__(self, fields, path, read):
        super().__init__({name: self.wrapped(value, f"{path}.{name}", read)
                          for name, value in fields.items()})
        self.path, self.read = path, read

    @staticmethod
    def wrapped(value, path, read):
        if isinstance(value, dict):
            return FieldReads(value, path, read)
        if isinstance(value, list):
            return [FieldReads.wrapped(item, path + "[]", read) for item in value]
        return value

    def __getitem__(self, name):
        self.read.add(f"{self.path}.{name}")
        return super().__getitem__(name)

    def get(self, name, default=None):
        self.read.add(f"{self.path}.{name}")
        return super().get(name, default)

    def __contains__(self, name):
        self.read.add(f"{self.path}.{name}")
        return super().__contains__(name)


def schema_declares(schema, path):
    """Whether the schema describes the field at `path` ("KIND.name.name" or "...[].name")."""
    kind, *steps = path.split(".")
    nodes = [schema["$defs"][kind]]
    for step in steps:
        names = step.split("[]")
        found = []
        for node in expanded(schema, nodes):
            child = node.get("properties", {}).get(names[0])
            if child is not None:
                found.append(child)
        # Each "[]" after the name steps into the list's items.
        for _ in names[1:]:
            found = [node["items"] for node in expanded(schema, found) if "items" in node]
        if not found:
            return False
        nodes = found
    return True


def expanded(schema, nodes):
    """The nodes with their references followed and every branch of their oneOf, anyOf, allOf."""
    out = []
    for node in nodes:
        while "$ref" in node:
            node = schema["$defs"][node["$ref"].removeprefix("#/$defs/")]
        out.append(node)
        for branch in ("oneOf", "anyOf", "allOf"):
            out += expanded(schema, node.get(branch, []))
    return out


class SchemaCoverageTest(TempFolder):
    def test_every_field_compare_reads_is_in_the_schema(self):
        # Every record compare.py parses notes what is read from it, over
        # comparisons that reach every answer, warning and report format.
        read = set()
        loads = json.loads

        def noting_loads(text, **hooks):
            value = loads(text, **hooks)
            if isinstance(value, dict) and isinstance(value.get("record"), str):
                return FieldReads(value, value["record"], read)
            return value

        base = fixture("base.jsonl")
        drifted = scaled(with_reference(base, drift=1.15), 1.3)
        drifted[0] = dict(drifted[0], jobs=4, concurrent=True, load_start=[6.0, 5.0, 4.0])
        pairs = [(str(FIXTURES / "base.jsonl"), str(FIXTURES / "new.jsonl")),
                 (str(FIXTURES / "base.jsonl"), str(FIXTURES / "killed.jsonl")),
                 (self.write("reference.jsonl", with_reference(base)),
                  self.write("drifted.jsonl", drifted))]
        with mock.patch.object(json, "loads", noting_loads):
            for pair in pairs:
                for form in ("text", "md", "html", "json"):
                    with self.subTest(pair=pair, form=form):
                        status, _, err = run_main("compare", *pair, "--format", form,
                                                  "--allow-concurrency-mismatch")
                        self.assertEqual(status, 0, err)
        schema = json.loads((HERE / "results.schema.json").read_text())
        for path in ["header.snapshots[].sha256", "header.load_start", "header.jobs",
                     "phase.result.horizon_cycles", "phase.samples.schedule_codegen_ms",
                     "phase.reference_ms", "failure.error", "summary.load_end"]:
            self.assertIn(path, read, "the reads are noted")
            self.assertTrue(schema_declares(schema, path), path)
        self.assertFalse(schema_declares(schema, "phase.result.no_such_field"))
        self.assertEqual(sorted(path for path in read if not schema_declares(schema, path)), [])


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


if __name__ == "__main__":
    unittest.main()
