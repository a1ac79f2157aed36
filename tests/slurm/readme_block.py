#!/usr/bin/env python3
"""Prints the indented block of README.md between `<!-- begin NAME -->` and
`<!-- end NAME -->`, unindented, so that the recipe a reader copies is the one
the test runs. Status 1 when the markers are missing or a line is not indented.
"""
import sys


def main():
    readme, name = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    begin, end = f"<!-- begin {name} -->", f"<!-- end {name} -->"
    if lines.count(begin) != 1 or lines.count(end) != 1:
        print(f"{readme}: expected one {begin} and one {end}", file=sys.stderr)
        return 1
    block = lines[lines.index(begin) + 1:lines.index(end)]
    while block and not block[0]:
        block.pop(0)
    while block and not block[-1]:
        block.pop()
    for line in block:
        if line and not line.startswith("    "):
            print(f"{readme}: not indented in {name}'s block: {line}", file=sys.stderr)
            return 1
    sys.stdout.write("".join(line[4:] + "\n" for line in block))
    return 0


if __name__ == "__main__":
    sys.exit(main())
