"""Tests of the writer that leaves a file whole or absent."""

import contextlib
import errno
import os
import stat
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import atomic_file


class AtomicFileTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="vexa-atomic-file-test-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def test_new_file_gets_the_usual_mode(self):
        target = self.folder / "report.md"
        old_mask = os.umask(0o027)
        self.addCleanup(os.umask, old_mask)
        atomic_file.write_file_atomically(target, "whole\n")
        self.assertEqual(target.read_text(), "whole\n")
        self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o640)
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["report.md"])

    def test_existing_file_keeps_its_mode(self):
        target = self.folder / "run.sh"
        target.write_text("old\n")
        target.chmod(0o751)
        atomic_file.write_file_atomically(target, b"new\n")
        self.assertEqual(target.read_text(), "new\n")
        self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o751)

    def test_symbolic_links_are_followed(self):
        (self.folder / "real").mkdir()
        real = self.folder / "real" / "report.md"
        real.write_text("old\n")
        (self.folder / "hop").symlink_to("real/report.md")  # relative to its own folder
        link = self.folder / "link.md"
        link.symlink_to(self.folder / "hop")
        dangling = self.folder / "dangling.md"
        dangling.symlink_to("real/created.md")
        atomic_file.write_file_atomically(link, "new\n")
        atomic_file.write_file_atomically(dangling, "created\n")
        self.assertTrue(link.is_symlink())
        self.assertEqual(real.read_text(), "new\n")
        self.assertEqual((self.folder / "real" / "created.md").read_text(), "created\n")
        self.assertEqual(sorted(p.name for p in (self.folder / "real").iterdir()),
                         ["created.md", "report.md"])

    def test_devices_are_written_in_place(self):
        atomic_file.write_file_atomically("/dev/null", "gone\n")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        with self.assertRaises(atomic_file.WriteError) as raised:
            atomic_file.write_file_atomically("/dev/full", "x" * 100000)
        self.assertEqual(str(raised.exception),
                         "write /dev/full\n\nCaused by:\n    No space left on device (os error 28)")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_failures_leave_the_target_and_no_temporary(self):
        target = self.folder / "report.md"
        target.write_text("old\n")
        missing = self.folder / "absent" / "report.md"
        cases = [
            ("missing folder", missing, None, errno.ENOENT),
            ("a folder", self.folder, None, errno.EISDIR),
            ("sync fails", target, mock.patch("os.fdatasync", side_effect=OSError(errno.EIO, "")),
             errno.EIO),
            ("rename fails", target,
             mock.patch("os.replace", side_effect=OSError(errno.EXDEV, "")), errno.EXDEV),
        ]
        for name, path, fault, number in cases:
            with self.subTest(name):
                with fault or contextlib.nullcontext():
                    with self.assertRaises(atomic_file.WriteError) as raised:
                        atomic_file.write_file_atomically(path, "new\n")
                self.assertEqual(str(raised.exception),
                                 f"write {path}\n\nCaused by:\n    {os.strerror(number)} "
                                 f"(os error {number})")
                self.assertEqual(target.read_text(), "old\n")
                self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["report.md"])

    def test_link_loop_is_refused(self):
        loop = self.folder / "loop"
        loop.symlink_to("loop")
        with self.assertRaises(atomic_file.WriteError) as raised:
            atomic_file.write_file_atomically(loop, "x")
        self.assertEqual(raised.exception.number, errno.ELOOP)


if __name__ == "__main__":
    unittest.main()
