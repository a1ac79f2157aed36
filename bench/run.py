#!/usr/bin/env python3
"""Benchmark workloads for vexa-tests.

Generates snapshots with vexa-snapshot-gen into BUILD/bench/, runs vexa-tests
on each of them under /usr/bin/time -v, measures the snapshot reader with its
micro-benchmark, and prints the tables in Markdown; the same text is written
to bench/RESULTS.md.

Workloads, one phase each:
  sizes     small, medium and large mixed phases;
  patterns  every generator pattern on the full 1472-tile layout (2000
            transfers, or one per tile for point-to-point and shift);
  scaling   1k to 32k transfers on 1472 tiles for several patterns, with the
            growth factor time(2n) / time(n) of scheduling and validation.

Every workload runs with --warmup 1 --iterations 5, except where the previous
size of its series predicts a single run of more than about 20 s: then fewer
iterations (the table says how many). Once the time budget is spent, the
remaining workloads are listed as skipped rather than run.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PATTERNS = ["point-to-point", "shift", "gather", "scatter", "broadcast", "multicast",
            "pairable", "paired", "hazards", "repeat", "mixed"]
SCALING_PATTERNS = ["mixed", "multicast", "point-to-point", "gather"]
SCALING_SIZES = [1000, 2000, 4000, 8000, 16000, 32000]
FULL_TILES = 1472
# Point-to-point and shift phases hold at most one transfer per tile.
ONE_PER_TILE = {"point-to-point", "shift"}

WARMUP = 1
ITERATIONS = 5
SLOW_RUN_MS = 20000.0     # a single run above this gets fewer iterations
VERY_SLOW_RUN_MS = 60000.0


class Workload:
    def __init__(self, group, name, pattern, tiles, transfers, seed=1, series=None):
        self.group = group
        self.name = name
        self.pattern = pattern
        self.tiles = tiles
        self.transfers = transfers
        self.seed = seed
        self.series = series  # scaling series name, or None
        self.result = None    # dict of measured values, or None
        self.note = ""


def workloads():
    out = [
        Workload("sizes", "small", "mixed", 16, 64),
        Workload("sizes", "medium", "mixed", 256, 2000),
        Workload("sizes", "large", "mixed", FULL_TILES, 20000),
    ]
    for p in PATTERNS:
        transfers = FULL_TILES if p in ONE_PER_TILE else 2000
        out.append(Workload("patterns", "pattern-" + p, p, FULL_TILES, transfers))
    for p in SCALING_PATTERNS:
        for n in SCALING_SIZES:
            w = Workload("scaling", "scale-%s-%dk" % (p, n // 1000), p, FULL_TILES, n, series=p)
            out.append(w)
    return out


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def generate(gen, w, path):
    cmd = [gen, "--seed", str(w.seed), "--tiles", str(w.tiles), "--phases", "1",
           "--transfers", str(w.transfers), "--pattern", w.pattern, "-o", path]
    r = run(cmd)
    if r.returncode != 0:
        raise RuntimeError("generator failed: %s\n%s" % (" ".join(cmd), r.stderr))


REPORT_FIELDS = ["transfers", "destinations", "initialHorizonCycles", "horizonCycles",
                 "endpointLowerBoundCycles", "lowerBoundGapCycles", "neighborhoodImprovements",
                 "rowWords", "scheduleCodegenMinMs", "scheduleCodegenMedianMs",
                 "scheduleCodegenMaxMs", "validationMedianMs"]


def parse_report(stdout):
    for line in stdout.splitlines():
        if line.startswith("phase="):
            fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
            return {k: float(fields[k]) for k in REPORT_FIELDS if k in fields}
    return None


def peak_rss_mib(stderr):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    return int(m.group(1)) / 1024.0 if m else None


def run_workload(vexa, path, warmup, iterations):
    cmd = ["/usr/bin/time", "-v", vexa, path, "--warmup", str(warmup),
           "--iterations", str(iterations)]
    start = time.monotonic()
    r = run(cmd)
    wall = time.monotonic() - start
    report = parse_report(r.stdout)
    if r.returncode != 0 or report is None:
        # The failure report is vexa-tests' own standard error, before time's.
        message = r.stderr.split("\tCommand being timed")[0].strip().splitlines()
        raise RuntimeError("exit %d: %s" % (r.returncode, message[-1] if message else "no report"))
    report["peakMiB"] = peak_rss_mib(r.stderr)
    report["wallS"] = wall
    report["warmup"] = warmup
    report["iterations"] = iterations
    return report


def predicted_run_ms(w, done):
    """A single run's time predicted from the previous sizes of the series."""
    if w.series is None:
        return None
    earlier = [d for d in done if d.series == w.series and d.result]
    if not earlier:
        return None
    last = earlier[-1].result
    # Each size doubles the one before; assume at least linear growth.
    growth = 2.0
    if len(earlier) >= 2 and earlier[-2].result["scheduleCodegenMedianMs"] > 0:
        growth = max(growth, last["scheduleCodegenMedianMs"] /
                     earlier[-2].result["scheduleCodegenMedianMs"])
    return (last["scheduleCodegenMedianMs"] + last["validationMedianMs"]) * growth


def reader_throughput(bench_binary, path):
    """Median MB/s (10^6 bytes) and ms of the file benchmarks of the reader."""
    env = dict(os.environ, VEXA_SNAPSHOT_BENCH_FILE=path)
    r = run([bench_binary, "--benchmark_filter=SnapshotFile", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true", "--benchmark_format=json"], env=env)
    if r.returncode != 0:
        raise RuntimeError("reader benchmark failed: " + r.stderr.strip())
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        if "error_occurred" in b and b["error_occurred"]:
            raise RuntimeError("reader benchmark: " + b.get("error_message", "error"))
        name = b["run_name"]
        out[name] = {"mbps": b["bytes_per_second"] / 1e6, "ms": b["real_time"]}
    return out


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    try:
        commit = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).stdout.strip()
        dirty = run(["git", "--no-optional-locks", "-C", ROOT, "status", "--porcelain",
                     "--untracked-files=no"]).stdout.strip()
    except OSError:  # no git on the machine
        commit, dirty = "", ""
    commit = commit or "unknown"
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "memory": "%.1f GiB" % (mem_kib / 1024.0 / 1024.0),
        "kernel": platform.release(),
        "commit": commit + (" (with uncommitted changes)" if dirty else ""),
    }


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fmt(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return "%d" % round(v)
    return "%.*f" % (digits, v)


def workload_table(ws):
    head = ("| workload | pattern | tiles | transfers | destinations | horizon | lower bound "
            "| gap | improvements | runs | schedule+codegen median ms | validation median ms "
            "| peak MiB |")
    rows = [head, "|" + "---|" * 13]
    for w in ws:
        r = w.result
        if r is None:
            rows.append("| %s | %s | %d | %d | %s |" % (w.name, w.pattern, w.tiles, w.transfers,
                                                        w.note or "not run"))
            continue
        runs = "%d+%d" % (r["warmup"], r["iterations"])
        if (r["warmup"], r["iterations"]) != (WARMUP, ITERATIONS):
            runs += " (reduced)"
        rows.append("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            w.name, w.pattern, w.tiles, fmt(r["transfers"]), fmt(r["destinations"]),
            fmt(r["horizonCycles"]), fmt(r["endpointLowerBoundCycles"]),
            fmt(r["lowerBoundGapCycles"]), fmt(r["neighborhoodImprovements"]), runs,
            fmt(r["scheduleCodegenMedianMs"], 1), fmt(r["validationMedianMs"], 1),
            fmt(r["peakMiB"], 1)))
    return "\n".join(rows)


def growth_table(ws, series):
    rows = ["| transfers | runs | schedule+codegen median ms | growth | validation median ms "
            "| growth | peak MiB |", "|" + "---|" * 7]
    prev = None
    for w in [w for w in ws if w.series == series]:
        r = w.result
        if r is None:
            rows.append("| %d | %s | | | | | |" % (w.transfers, w.note or "not run"))
            continue
        sched, val = r["scheduleCodegenMedianMs"], r["validationMedianMs"]
        g_sched = g_val = "-"
        if prev is not None and prev["transfers"] * 2 == r["transfers"]:
            if prev["scheduleCodegenMedianMs"] > 0:
                g_sched = "%.2f" % (sched / prev["scheduleCodegenMedianMs"])
            if prev["validationMedianMs"] > 0:
                g_val = "%.2f" % (val / prev["validationMedianMs"])
        runs = "%d+%d" % (r["warmup"], r["iterations"])
        if (r["warmup"], r["iterations"]) != (WARMUP, ITERATIONS):
            runs += " (reduced)"
        rows.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            fmt(r["transfers"]), runs, fmt(sched, 1), g_sched, fmt(val, 1), g_val,
            fmt(r["peakMiB"], 1)))
        prev = r
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    parser.add_argument("--budget-seconds", type=float, default=780.0,
                        help="stop starting workloads after this much time (default 780)")
    parser.add_argument("--only", default="", help="run only workloads whose name contains this")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    vexa = os.path.join(build, "src", "driver", "vexa-tests")
    gen = os.path.join(build, "src", "generator", "vexa-snapshot-gen")
    reader_bench = os.path.join(build, "src", "scheduling", "vexa_scheduling_bench")
    out_dir = os.path.join(build, "bench")
    os.makedirs(out_dir, exist_ok=True)

    started = time.monotonic()
    info = machine()
    load_start = loadavg()
    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")

    ws = [w for w in workloads() if args.only in w.name]
    done = []
    for w in ws:
        if time.monotonic() - started > args.budget_seconds:
            w.note = "skipped: time budget spent"
            continue
        if w.series and w.pattern in ONE_PER_TILE and w.transfers > w.tiles:
            w.note = "n/a: at most one transfer per tile (%d)" % w.tiles
            continue
        path = os.path.join(out_dir, w.name + ".json")
        warmup, iterations = WARMUP, ITERATIONS
        predicted = predicted_run_ms(w, done)
        if predicted is not None and predicted > VERY_SLOW_RUN_MS:
            warmup, iterations = 0, 1
        elif predicted is not None and predicted > SLOW_RUN_MS:
            iterations = 3
        sys.stderr.write("%-28s" % w.name)
        sys.stderr.flush()
        try:
            generate(gen, w, path)
            w.result = run_workload(vexa, path, warmup, iterations)
            w.result["fileMiB"] = os.path.getsize(path) / 1048576.0
        except RuntimeError as e:
            w.note = "FAILED: %s" % e
        done.append(w)
        sys.stderr.write(" %s\n" % (w.note or "%.1f s" % w.result["wallS"]))

    reader = {}
    reader_error = None
    reader_files = []
    large = next((w for w in ws if w.name == "large" and w.result), None)
    if large:
        reader_files.append(("large (1 phase, 20k transfers)", os.path.join(out_dir, "large.json")))
    c600 = os.path.join(out_dir, "reader-c600-3x20k.json")
    if not args.only:
        r = run([gen, "--seed", "1", "--tiles", str(FULL_TILES), "--phases", "3", "--transfers",
                 "20000", "--pattern", "mixed,shift,multicast", "-o", c600])
        if r.returncode == 0:
            reader_files.append(("3 phases x 20k (mixed, shift, multicast)", c600))
    for label, path in reader_files:
        try:
            reader[label] = (os.path.getsize(path), reader_throughput(reader_bench, path))
        except RuntimeError as e:
            reader_error = str(e)

    total = time.monotonic() - started
    lines = ["# vexa-tests benchmark results", ""]
    lines.append("Written by `make bench` (bench/run.py). Date: %s." % date)
    lines.append("")
    lines.append("Machine: %d CPUs (nproc), %s, %s memory, Linux %s. Commit %s. "
                 "Load average at start %s, at end %s (other processes share the machine; "
                 "timings are of one process among them)."
                 % (info["nproc"], info["cpu"], info["memory"], info["kernel"], info["commit"],
                    load_start, loadavg()))
    lines.append("")
    lines.append("Each workload is one phase generated by `vexa-snapshot-gen --seed 1` and run as "
                 "`vexa-tests FILE --warmup 1 --iterations 5` (runs = warm-up + timed; "
                 "\"reduced\" where a single run was predicted to take over 20 s). Times are the "
                 "medians of the report line; peak memory is the maximum resident set size of the "
                 "whole process from `/usr/bin/time -v`. Gap = horizon - endpoint lower bound, in "
                 "cycles. Total time of this benchmark: %.0f s." % total)
    for group, title in [("sizes", "Sizes"), ("patterns", "Patterns (1472 tiles, 2000 transfers; "
                                                          "point-to-point and shift one per tile)")]:
        group_ws = [w for w in ws if w.group == group]
        if group_ws:
            lines += ["", "## " + title, "", workload_table(group_ws)]
    lines += ["", "## Scaling on 1472 tiles", ""]
    lines.append("Growth = time(2n) / time(n); 2.00 is linear. Point-to-point phases are "
                 "permutations, so they hold at most 1472 transfers; gather is the "
                 "single-destination pattern that goes on to 32k.")
    for series in SCALING_PATTERNS:
        if any(w.series == series for w in ws):
            lines += ["", "### " + series, "", growth_table(ws, series)]
    lines += ["", "## Snapshot load throughput", ""]
    lines.append("Measured inside the process by `vexa_scheduling_bench` "
                 "(`VEXA_SNAPSHOT_BENCH_FILE=FILE`, src/scheduling/snapshot_reader_bench.cc): "
                 "open, read through the 8 KiB buffer, close, then `validate`; median of 5 "
                 "repetitions; MB = 10^6 bytes.")
    lines += ["", "| file | size MB | load+validate MB/s | load+validate ms | read only MB/s "
              "| validate only ms |", "|---|---|---|---|---|---|"]
    for label, (size, r) in reader.items():
        lv = r.get("BM_LoadAndValidateSnapshotFile", {})
        rd = r.get("BM_ReadSnapshotFile", {})
        va = r.get("BM_ValidateSnapshotFile", {})
        lines.append("| %s | %.1f | %s | %s | %s | %s |" % (
            label, size / 1e6, fmt(lv.get("mbps"), 1), fmt(lv.get("ms"), 1),
            fmt(rd.get("mbps"), 1), fmt(va.get("ms"), 2)))
    if reader_error:
        lines.append("")
        lines.append("Reader benchmark failed: " + reader_error)
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.only:
        with open(args.results, "w") as f:
            f.write(text)
        sys.stderr.write("written to %s\n" % os.path.relpath(args.results, ROOT))
    failed = [w for w in ws if w.note.startswith("FAILED")]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
