"""Tests of compare.py as a program: exit statuses, report files and standard output."""

import errno
import os
import stat
import subprocess
import sys
import unittest

from compare_testing import FIXTURES, SCRIPT, FailingStream, TempFolder, run_main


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


if __name__ == "__main__":
    unittest.main()
