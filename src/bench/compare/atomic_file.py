"""Writes a file so that it is whole or absent, as the C++ programs' AtomicFile does.

Only the standard library: bench/workload_tables.py imports this under any python3.
"""

import errno
import os
import stat
import tempfile

# Linux's own limit on links followed while resolving one path.
MOST_LINKS = 40


def os_error_text(number):
    """The system's text of an error number, as the C++ programs print it."""
    return f"{os.strerror(number)} (os error {number})"


class WriteError(Exception):
    """A file (or standard output) that could not be written: `name` and the error number."""

    def __init__(self, name, number):
        super().__init__(name, number)
        self.name = name
        self.number = number

    def __str__(self):
        return f"write {self.name}\n\nCaused by:\n    {os_error_text(self.number)}"


def follow_links(path):
    """`path` with every symbolic link it ends in followed; a dangling link names the new file."""
    for _ in range(MOST_LINKS):
        try:
            if not stat.S_ISLNK(os.lstat(path).st_mode):
                return path
        except FileNotFoundError:
            return path
        path = os.path.join(os.path.dirname(path), os.readlink(path))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def current_umask():
    """The process's file mode creation mask, read without changing it."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def write_all(fd, data):
    """Writes every byte of `data` to `fd`."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_in_place(path, data):
    """Writes to a device or FIFO, which a renamed file cannot stand in for."""
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def replace_file(path, data, existing):
    """Writes a temporary beside `path`, syncs it and renames it over `path`."""
    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder or ".")
    try:
        # mkstemp makes the file private: it takes the mode of the file it
        # replaces, or that of a new file.
        if existing is not None:
            if (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(fd, existing.st_uid, existing.st_gid)
                except OSError:
                    pass  # kept where allowed; elsewhere the file becomes the writer's
            os.fchmod(fd, stat.S_IMODE(existing.st_mode))
        else:
            os.fchmod(fd, 0o666 & ~current_umask())
        write_all(fd, data)
        os.fdatasync(fd)
        descriptor, fd = fd, -1
        os.close(descriptor)
        os.replace(temporary, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_file_atomically(path, text):
    """Writes `text` (str as UTF-8, or bytes) to `path`, whole or not at all.

    A symbolic link is followed and the file it names replaced; a device or a
    FIFO is written in place; a regular file keeps its mode. Raises WriteError
    naming `path` as given.
    """
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    try:
        resolved = follow_links(os.fspath(path))
        try:
            existing = os.stat(resolved)
        except FileNotFoundError:
            existing = None
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), resolved)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            write_in_place(resolved, data)
        else:
            replace_file(resolved, data, existing)
    except OSError as error:
        raise WriteError(os.fspath(path), error.errno or errno.EIO) from error
