"""Counts a program's instructions, and the calls it makes, under valgrind's callgrind.

Only the standard library: bench/workload_tables.py imports this under any python3.
"""

import os
import re
import subprocess
import tempfile

TOTAL = re.compile(r"^(?:summary|totals):\s*(\d+)", re.M)

# "fn=(12) name" names function 12 and "fn=(12)" names it again; "fn=name"
# without name compression. A cfn= line names the function that the calls=
# line after it calls.
FUNCTION = re.compile(r"^(c?)fn=(?:\((\d+)\))? ?(.*)$")


def total(path):
    """The instruction count a callgrind output file sums to, 0 when it has none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            found = TOTAL.search(file.read())
    except OSError:
        return 0
    return int(found.group(1)) if found else 0


def calls(text):
    """The calls that a callgrind output file's text counts to each function, by name.

    Only calls made while collection was on are in the file.
    """
    names, counted, callee = {}, {}, None
    for line in text.splitlines():
        if line.startswith("calls="):
            if callee is not None:
                counted[callee] = counted.get(callee, 0) + int(line[len("calls="):].split()[0])
            callee = None
            continue
        found = FUNCTION.match(line)
        if not found:
            continue
        called, number, name = found.groups()
        if number is not None:
            name = names.setdefault(number, name) if name else names.get(number)
        callee = name if called else None
    return counted


def instructions_and_calls(path):
    """(total, calls by function) of a callgrind output file; (0, {}) when it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except OSError:
        return 0, {}
    found = TOTAL.search(text)
    return (int(found.group(1)) if found else 0), calls(text)


def run(command, function=None, read=total, prefix=(), options=()):
    """Runs `command` under `valgrind --tool=callgrind`: (read(output file), None), or
    (None, the completed process) when it fails.

    With `function` (a name, `*` matching anything) collection is on only
    inside it, else in the whole process. `read` gives what is returned of
    the output file, by default its total; `prefix` comes before valgrind
    (`taskset -c N`), `options` are valgrind's own (`--quiet`: the program's
    errors alone on standard error). OSError when valgrind cannot be started.
    """
    with tempfile.TemporaryDirectory(prefix="vexa-callgrind-") as folder:
        output = os.path.join(folder, "callgrind.out")
        line = [*prefix, "valgrind", "--tool=callgrind", *options,
                f"--callgrind-out-file={output}"]
        if function is not None:
            line.append(f"--toggle-collect={function}")
        done = subprocess.run(line + list(command), capture_output=True, text=True, check=False)
        if done.returncode != 0:
            return None, done
        return read(output), None
