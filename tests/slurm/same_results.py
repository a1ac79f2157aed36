#!/usr/bin/env python3
"""Whether two vexa-bench result files agree in every deterministic field.

A merged set of shards must equal one unsharded run of the same corpus except
where a run cannot repeat itself: timings, dates, load, the machine reference's
samples, the command line and the shard fields. Records are compared as sets
of lines, since shards finish in any order. Status 0 when equal, 1 with the
differences on standard error.
"""
import json
import sys

# Keys whose values differ from run to run, wherever they appear.
VOLATILE = {
    "samples", "schedule_codegen_ms", "validation_ms", "milliseconds",
    "elapsed_seconds", "reference_ms", "date", "load", "load_start", "load_end",
    "command", "shard",
}


def stable(value):
    if isinstance(value, dict):
        return {k: stable(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [stable(v) for v in value]
    return value


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.dumps(stable(json.loads(line)), sort_keys=True)
                for line in f if line.strip()]


def main():
    if len(sys.argv) != 3:
        print("usage: same_results.py MERGED UNSHARDED", file=sys.stderr)
        return 2
    merged, whole = lines(sys.argv[1]), lines(sys.argv[2])
    if not whole:
        print(f"{sys.argv[2]}: no records", file=sys.stderr)
        return 1
    only_merged = sorted(set(merged) - set(whole))
    only_whole = sorted(set(whole) - set(merged))
    if len(merged) == len(whole) and not only_merged and not only_whole:
        return 0
    print(f"{len(merged)} records in {sys.argv[1]}, {len(whole)} in {sys.argv[2]}",
          file=sys.stderr)
    for line in only_merged[:5]:
        print(f"only in {sys.argv[1]}: {line[:400]}", file=sys.stderr)
    for line in only_whole[:5]:
        print(f"only in {sys.argv[2]}: {line[:400]}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
