"""Tests of callgrind.py: callgrind's output files read, a command counted.

Only the standard library, as callgrind.py itself.
"""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import callgrind


class TempFolder(unittest.TestCase):
    """A test with a temporary folder of its own, `self.folder`."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

# A callgrind output file as valgrind 3.19 writes it, names compressed: a
# function named once with its number, then by the number alone, from two
# callers and across two files.
OUTPUT = """# callgrind format
version: 1
creator: callgrind-3.19.0
events: Ir
summary: 9000

ob=(1) /bin/prog
fl=(1) a.cc
fn=(10) outer()
1 5
cfl=(2) b.cc
cfn=(11) Builder::commit(Placement&&)
calls=3 7
1 300
cfn=(12) helper(int)
calls=2 9
1 40
fl=(2)
fn=(12)
2 10
cfn=(11)
calls=4 7
1 400
fn=(11)
7 700

totals: 9000
"""


class CallsTest(unittest.TestCase):
    def test_calls_are_summed_per_function_over_callers(self):
        self.assertEqual(callgrind.calls(OUTPUT), {
            "Builder::commit(Placement&&)": 7, "helper(int)": 2})

    def test_uncompressed_names_and_cost_lines_between(self):
        text = "fn=main\ncfn=work(int)\ncalls=5 2\n3 30\nfn=work(int)\n2 6\ncfn=work(int)\n" \
               "calls=1 2\n2 2\n"
        self.assertEqual(callgrind.calls(text), {"work(int)": 6})

    def test_no_calls(self):
        for text in ["", "events: Ir\nsummary: 0\n", "fn=(1) main\n1 1\n"]:
            with self.subTest(text=text):
                self.assertEqual(callgrind.calls(text), {})


class TotalTest(TempFolder):
    def test_total_of_a_file(self):
        cases = [("summary", OUTPUT, 9000), ("totals only", "totals: 12\n", 12),
                 ("none", "events: Ir\n", 0)]
        for name, text, expected in cases:
            with self.subTest(name):
                path = self.folder / "callgrind.out"
                path.write_text(text)
                self.assertEqual(callgrind.total(path), expected)
                self.assertEqual(callgrind.instructions_and_calls(path)[0], expected)
        self.assertEqual(callgrind.total(self.folder / "missing"), 0)
        self.assertEqual(callgrind.instructions_and_calls(self.folder / "missing"), (0, {}))


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
class RunTest(TempFolder):
    def test_counts_inside_the_function_only_and_fails_with_the_process(self):
        whole, failed = callgrind.run(["/bin/sh", "-c", "exit 0"])
        self.assertIsNone(failed)
        self.assertGreater(whole, 0)
        inside, failed = callgrind.run(["/bin/sh", "-c", "exit 0"],
                                       function="no_such_function_anywhere")
        self.assertIsNone(failed)
        self.assertEqual(inside, 0)
        (counted, named), failed = callgrind.run(["/bin/sh", "-c", "exit 0"],
                                                 read=callgrind.instructions_and_calls)
        self.assertIsNone(failed)
        self.assertGreater(counted, 0)
        self.assertTrue(named)
        value, failed = callgrind.run(["/bin/sh", "-c", "echo no >&2; exit 3"],
                                      read=os.path.getsize, prefix=["env"], options=["--quiet"])
        self.assertIsNone(value)
        self.assertEqual(failed.returncode, 3)
        self.assertEqual(failed.stderr, "no\n")


if __name__ == "__main__":
    unittest.main()
