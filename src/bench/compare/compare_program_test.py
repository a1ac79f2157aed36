"""Tests of vexa-bench compare as a program: exit statuses, report files and standard output."""

import errno
import os
import stat
import subprocess
import sys
import unittest
from unittest import mock

from compare_testing import FIXTURES, SCRIPT, FailingStream, TempFolder, fixture, run_main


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

    def test_speed_gate_fails_when_speed_cannot_be_judged(self):
        base = fixture("base.jsonl")
        few, untimed = fixture("base.jsonl"), fixture("base.jsonl")
        for record in few + untimed:
            if record["record"] == "phase":
                record["samples"]["schedule_codegen_ms"] = record["samples"][
                    "schedule_codegen_ms"][:3]
        for record in untimed:
            if record["record"] == "phase":
                record["samples"]["schedule_codegen_ms"] = []
        mismatch = fixture("base.jsonl")
        mismatch[0] = dict(mismatch[0], jobs=4, concurrent=True)
        cases = [("too few samples everywhere", few, [],
                  "vexa-bench compare: speed not judged: too few samples in every phase for the "
                  "Mann-Whitney test to reach p < 0.05\n"),
                 ("no timings in common", untimed, [],
                  "vexa-bench compare: speed not judged: no phase has schedule+codegen timings "
                  "in both runs\n"),
                 ("concurrency mismatch", mismatch, [],
                  "vexa-bench compare: speed not judged: the runs differ in concurrency (base "
                  "jobs=1 concurrent=false, new jobs=4 concurrent=true): timings taken beside "
                  "other jobs are not comparable with timings taken alone\n"),
                 ("concurrency mismatch allowed", mismatch, ["--allow-concurrency-mismatch"],
                  ""),
                 ("enough samples", base, [], "")]
        for name, new, extra, message in cases:
            with self.subTest(name):
                # Three samples a side cannot reach p < 0.05; three beside five can.
                paths = [self.write("base.jsonl", few if new is few else base),
                         self.write("new.jsonl", new)]
                status, _, err = run_main("compare", *paths, "--fail-on", "speed", *extra)
                self.assertEqual((status, err), (1 if message else 0, message))
                # Only the speed gate looks at whether speed was judged.
                status, _, err = run_main("compare", *paths, "--fail-on", "outputs,quality",
                                          *extra)
                self.assertEqual((status, err), (0, ""))

    def test_help_names_the_program_and_says_what_each_gate_means(self):
        status, out, err = run_main("compare", "--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: vexa-bench compare "), out)
        self.assertIn("[--baseline NAME]", out)
        self.assertNotIn("compare.py", out)
        for line in ["  outputs  a phase's outputs changed (any deterministic result field), a "
                     "phase or a",
                     "  quality  a phase in both files has a longer horizon in NEW (shorter ones "
                     "pass)",
                     "  speed    a phase was judged slower (p < --alpha and its whole interval "
                     "beyond the",
                     "  instruction counts never fail a gate"]:
            self.assertIn(line, out.splitlines())
        status, out, _ = run_main("ab", "--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("usage: vexa-bench ab "), out)
        self.assertIn("gates of --fail-on", out)

    def test_named_baselines_stand_for_base_and_new(self):
        folder = self.folder / "data" / "vexa-bench" / "baselines"
        folder.mkdir(parents=True)
        (folder / "before.jsonl").write_text((FIXTURES / "base.jsonl").read_text())
        (folder / "after.jsonl").write_text((FIXTURES / "new.jsonl").read_text())
        new = str(FIXTURES / "new.jsonl")
        before, after = str(folder / "before.jsonl"), str(folder / "after.jsonl")
        cases = [(["--baseline", "before", "--baseline", "after"], 0, (before, after)),
                 (["--baseline=after", "--baseline", "before"], 0, (after, before)),
                 (["--baseline", "before", new], 0, (before, new)),
                 (["--baseline", "before", "--baseline", "after", new], 2, None),
                 (["--baseline", "a", "--baseline", "b", "--baseline", "c"], 2, None),
                 (["--baseline", "before"], 2, None),
                 (["--baseline", "../etc", new], 2, None),
                 (["--baseline", "absent", new], 2, None)]
        with mock.patch.dict(os.environ, {"XDG_DATA_HOME": str(self.folder / "data")}):
            for args, status, pair in cases:
                with self.subTest(args):
                    returned, out, err = run_main("compare", *args, "--fail-on", "outputs")
                    if pair is None:
                        self.assertEqual((returned, out), (status, ""))
                        self.assertTrue(err.strip())
                        continue
                    self.assertEqual(returned, 1, err)  # the fixtures' outputs differ
                    self.assertIn(f"  base: {pair[0]}: ", out)
                    self.assertIn(f"  new: {pair[1]}: ", out)
            _, _, err = run_main("compare", "--baseline", "absent", new)
            self.assertEqual(err, f"vexa-bench compare: no baseline absent (looked for "
                                  f"{folder / 'absent.jsonl'})\n")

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
