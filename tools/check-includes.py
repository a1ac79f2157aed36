#!/usr/bin/env python3
"""Checks every project include under src/ and fuzz/ against ARCHITECTURE.md.

The table of rooms in ARCHITECTURE.md names, for every folder of src/, the
rooms its library code may include and the further rooms its tests and
benchmarks may include. A file may always include its own room. Prints every
include against the order and exits 1 if there is one.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROW = re.compile(r"^\|\s*`([a-z_]+)/`\s*\|[^|]*\|([^|]*)\|([^|]*)\|\s*$")
ROOM = re.compile(r"`([a-z_]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def read_rules(path):
    """Room -> (rooms the code may include, further rooms its tests may include)."""
    rules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rules[m.group(1)] = (set(ROOM.findall(m.group(2))), set(ROOM.findall(m.group(3))))
    return rules


def violations(rules):
    """Every (file, included room) that the rules do not allow."""
    found = []
    for top in ("src", "fuzz"):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, ROOT)
                parts = relative.split(os.sep)
                room = parts[1] if top == "src" else "fuzz"
                if room not in rules:
                    found.append((relative, "(a room missing from ARCHITECTURE.md)"))
                    continue
                code, tests = rules[room]
                allowed = code | {room}
                if name.endswith(("_test.cc", "_bench.cc")):
                    allowed |= tests
                with open(path, encoding="utf-8") as f:
                    for included in INCLUDE.findall(f.read()):
                        if included not in allowed:
                            found.append((relative, included + "/"))
    return found


def main():
    rules = read_rules(os.path.join(ROOT, "ARCHITECTURE.md"))
    if not rules:
        print("ARCHITECTURE.md has no table of rooms", file=sys.stderr)
        return 1
    found = violations(rules)
    for path, included in found:
        print(f"{path}: includes {included} against ARCHITECTURE.md", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
