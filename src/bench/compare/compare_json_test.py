"""Tests of compare.py's JSON output: the whole comparison as one document, and its schema."""

import json
import unittest

import jsonschema

import compare
from compare_counters_test import with_instructions
from compare_testing import (ALPHA, FIXTURES, HERE, TempFolder, fixture, run_main, scaled,
                             with_reference, with_rounds)


class JsonTest(TempFolder):
    def setUp(self):
        super().setUp()
        schema = json.loads((HERE / "comparison.schema.json").read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        self.validator = jsonschema.Draft202012Validator(schema)

    def document(self, base, new, *options):
        """The JSON comparison of two files (paths, or record lists), checked against the schema."""
        paths = [self.write(f"{side}.jsonl", records) if isinstance(records, list) else records
                 for side, records in (("base", base), ("new", new))]
        status, out, err = run_main("compare", *paths, "--format", "json", *options)
        self.assertIn(status, (0, 1), err)
        document = json.loads(out)
        self.validator.validate(document)
        return document

    def test_every_kind_of_comparison_validates(self):
        base = fixture("base.jsonl")
        concurrent = fixture("base.jsonl")
        concurrent[0] = dict(concurrent[0], jobs=4, concurrent=True)
        untimed = fixture("base.jsonl")
        for record in untimed:
            if record["record"] == "phase":
                record["samples"]["schedule_codegen_ms"] = []
        cases = [
            ("fixtures", str(FIXTURES / "base.jsonl"), str(FIXTURES / "new.jsonl")),
            ("killed run", str(FIXTURES / "base.jsonl"), str(FIXTURES / "killed.jsonl")),
            ("reference moved", with_reference(base), with_reference(base, drift=1.15)),
            ("rounds", with_rounds(base, [1.0, 1.02, 1.0], 4), with_rounds(base, [1.0, 1.0], 6)),
            ("instructions", with_instructions(base, 1000), with_instructions(base, 1000,
                                                                              (ALPHA, 2), 1.01)),
            ("concurrency mismatch", base, concurrent),
            ("no timings", base, untimed),
        ]
        for name, b, n in cases:
            with self.subTest(name):
                self.document(b, n)

    def test_document_holds_every_answer(self):
        base = with_instructions(with_reference(fixture("base.jsonl")), 1000)
        new = with_instructions(scaled(with_reference(fixture("base.jsonl"), drift=1.15), 1.3),
                                1000, (ALPHA, 2), 1.01)
        document = self.document(base, new, "--fail-on", "speed")
        speed = document["speed"]
        self.assertEqual((speed["judged"], speed["reason"], speed["geometric_mean"]),
                         (False, compare.MACHINE_SPEED_CHANGED, None))
        self.assertEqual({e["verdict"] for e in speed["entries"]}, {"not judged"})
        self.assertEqual(document["gates"],
                         {"speed": "not judged: " + compare.MACHINE_SPEED_CHANGED})
        self.assertEqual(document["basis"]["timings"], "raw")
        self.assertTrue(document["basis"]["reference"]["moved"])
        self.assertAlmostEqual(document["basis"]["reference"]["ratio"], 1.15, places=2)
        self.assertIn(compare.MACHINE_SPEED_CHANGED, document["warnings"][0])
        self.assertEqual([e["change"] for e in document["counters"]["entries"]
                          if e["change"] != "unchanged"], ["more instructions"])
        self.assertEqual(document["outputs"]["counts"]["unchanged"], 7)
        self.assertEqual(len(document["outputs"]["entries"]), 10)  # phases and failures alike
        self.assertEqual(document["quality"]["equal"], 7)
        # The same document on every run of the same files.
        self.assertEqual(document, self.document(base, new, "--fail-on", "speed"))

    def test_changes_and_gates_of_the_fixtures(self):
        document = self.document(str(FIXTURES / "base.jsonl"), str(FIXTURES / "new.jsonl"))
        self.assertEqual(document["changed"], ["outputs", "quality", "speed"])
        self.assertEqual(document["gates"], {"outputs": "changes", "quality": "changes",
                                             "speed": "changes"})
        self.assertEqual(document["basis"]["rounds"], {"base": 0, "new": 0,
                                                       "pairing": "independent"})
        report = self.folder / "report.json"
        status, out, err = run_main("compare", str(FIXTURES / "base.jsonl"),
                                    str(FIXTURES / "new.jsonl"), "--format", "json", "-o",
                                    str(report))
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(json.loads(report.read_text()), document)


if __name__ == "__main__":
    unittest.main()
