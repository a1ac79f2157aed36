#!/usr/bin/env python3
"""Benchmark workloads for vexa-tests, side by side with a previous build.

Generates one-phase snapshots with vexa-snapshot-gen into BUILD/bench/ and
measures them in these steps, each a table of BUILD/bench/RESULTS.md:

  results    `vexa-bench run --warmup 1 --iterations 5` over every workload
             into BUILD/bench/results.jsonl (for `vexa-bench compare` against
             a later run): times, growth per doubling, schedule+codegen over
             validation;
  base       the base commit's vexa-tests, built alone in BUILD/bench-base/,
             against this build with `vexa-bench ab` (rounds and iterations
             by how long a run takes), then the bundled examples: speed ratio
             new/old with interval and verdict, and any output that changed;
  instructions  one run of each build under callgrind on the mixed and
             multicast phases of 2k, 8k and 32k transfers: instructions of
             the phase's scheduling per placement, against their targets;
  second CPU  the scaling series of this build pinned to one CPU against the
             same build on that CPU and a second one, with `vexa-bench ab`: what
             starting the alignment retry beside the deferred run gains, and
             growth per doubling with two CPUs;
  memory     peak resident set of `vexa-tests FILE --warmup 1 --iterations 3`
             under /usr/bin/time -v against 64 MB + 2 x the file size;
  reader     load throughput of the fast and the exact snapshot reader;
  allocations  allocations per placement, when an exchange micro-benchmark
             counts them;
  headroom   vexa-explore at a fixed evaluation budget: how far production
             schedules are from the best found and from the lower bound.

Every timed run (vexa-bench run and ab, the reader benchmark) and every
callgrind run is pinned with taskset to one processor, but for the second-CPU
step. MB = 10^6 bytes
throughout.

Workloads, one phase each:
  sizes     small, medium and large mixed phases;
  patterns  every generator pattern on the full 1472-tile layout (2000
            transfers, or one per tile for point-to-point and shift);
  scaling   1k to 32k transfers on 1472 tiles for several patterns.
--quick keeps the small and medium sizes and the 1k and 2k scaling steps
(instructions at 2k alone); --only instructions runs that step alone on its
workloads and writes its table to BUILD/bench/INSTRUCTIONS.md.

Exit status 1 when a workload fails (a callgrind count of either build
included) or an output differs from the base build.
"""

import argparse
import dataclasses
import datetime
import glob
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The writer compare.py uses: a table is whole or absent, never cut short.
sys.path.insert(0, os.path.join(ROOT, "src", "bench", "compare"))
import atomic_file  # noqa: E402  pylint: disable=wrong-import-position
import callgrind  # noqa: E402  pylint: disable=wrong-import-position

PATTERNS = ["point-to-point", "shift", "gather", "scatter", "broadcast", "multicast",
            "pairable", "paired", "hazards", "repeat", "mixed"]
SCALING_PATTERNS = ["mixed", "multicast", "point-to-point", "gather"]
SCALING_SIZES = [1000, 2000, 4000, 8000, 16000, 32000]
# The scaling series whose phases need the alignment retry from some size on.
RETRY_SERIES = ["mixed", "multicast", "gather"]
QUICK_SCALING_SIZES = [1000, 2000]
FULL_TILES = 1472
# Point-to-point and shift phases hold at most one transfer per tile.
ONE_PER_TILE = {"point-to-point", "shift"}

WARMUP = 1
ITERATIONS = 5
MEMORY_ITERATIONS = 3
MEMORY_BASE_MB = 64.0     # the budget: 64 MB + 2 x the file size
GROWTH_TARGET = 2.3       # most time(2n) / time(n) along a scaling series
# On one CPU the doubling into the first size whose phase needs the alignment
# retry schedules the phase a second time; it may grow up to this. The sizes
# are those of the seed-1 workloads (the gather series needs it from 1k on).
RETRY_STEP_TARGET = 2.6
RETRY_FIRST_SIZE = {"mixed": 4000, "multicast": 4000}
RATIO_TARGET = 4.0        # most schedule+codegen / validation

# Instructions per placement, counted by callgrind inside the phase's
# scheduling on these scaling steps; the most per placement from 8k
# transfers on, three times the floor of the same decisions.
PLACEMENT_TARGETS = {"mixed": 6000, "multicast": 15000}
PLACEMENT_SIZES = [2000, 8000, 32000]
PLACEMENT_TARGET_FROM = 8000
SCHEDULING_FUNCTION = "vexa::schedule_exchange_phase*"
# The phase program builder's commit, called once per placement: its name
# since the builder's placement interface, then in the builds before it.
COMMIT_FUNCTIONS = ["vexa::PhaseProgramBuilder::commit(",
                    "vexa::PhaseProgramBuilder::commit_timed_transfer("]

# `vexa-bench ab` settings by the new build's time for one run of a workload
# (schedule+codegen plus validation median): (up to ms, rounds, warmup,
# iterations). A sample is one round's median; four rounds is the fewest with
# which the Mann-Whitney test can reach p < 0.05. The slow workloads get one
# timed run per round, which keeps a full `make bench` near 20 minutes.
AB_TIERS = [(1000.0, 10, 1, 3), (5000.0, 8, 1, 1), (math.inf, 6, 0, 1)]
# Each example with its option sets (example.json has no phase that width
# selection accepts).
EXAMPLES = [("examples/example.json", [""]), ("examples/pairable.json", ["", "--select-widths"])]
EXAMPLE_ROUNDS, EXAMPLE_ITERATIONS = 5, 5

READER_REPETITIONS = 5
EXPLORE_EVALUATIONS = 1000
EXPLORE_JOBS = 4
HEADROOM_TILES, HEADROOM_TRANSFERS = 64, 256
HEADROOM_PATTERNS = ["hazards", "repeat", "pairable", "multicast", "point-to-point"]


@dataclasses.dataclass
class Workload:
    """One generated phase and what was measured on it."""

    name: str           # also the file name without .json
    pattern: str
    tiles: int
    transfers: int
    series: str = ""    # the scaling series (its pattern), "" outside scaling
    path: str = ""
    record: dict = None  # the phase record of results.jsonl
    error: str = ""      # why it has no record
    peak: dict = None    # peak memory: {"peak_mb", "file_mb", "budget_mb"} or {"error"}
    speed: dict = None   # its row of the ab report's speed table
    same_as: str = ""    # the earlier workload of the same phase, whose ab row it shares
    # Per build ("base", "new"), what callgrind counted in the phase's
    # scheduling: {"instructions", "placements", "commit"} or {"error"}.
    counted: dict = dataclasses.field(default_factory=dict)

    def median(self, samples):
        """Median of this workload's results.jsonl samples of that name."""
        return statistics.median(self.record["samples"][samples])

    def fastest(self, samples):
        """Smallest of this workload's results.jsonl samples of that name."""
        return min(self.record["samples"][samples])


def workloads(quick):
    """Every workload of the run, in the order of the tables."""
    out = [Workload("small", "mixed", 16, 64),
           Workload("medium", "mixed", 256, 2000)]
    if not quick:
        out.append(Workload("large", "mixed", FULL_TILES, 20000))
        for p in PATTERNS:
            transfers = FULL_TILES if p in ONE_PER_TILE else 2000
            out.append(Workload("pattern-" + p, p, FULL_TILES, transfers))
    for p in SCALING_PATTERNS:
        for n in QUICK_SCALING_SIZES if quick else SCALING_SIZES:
            if p in ONE_PER_TILE and n > FULL_TILES:
                continue
            out.append(Workload("scale-%s-%dk" % (p, n // 1000), p, FULL_TILES, n,
                                series=p))
    return out


def placement_workloads(ws):
    """The workloads whose instructions per placement are counted."""
    return [w for w in ws if w.series in PLACEMENT_TARGETS and w.transfers in PLACEMENT_SIZES]


def headroom_workloads():
    """The 64-tile phases explored beside the small and medium sizes."""
    return [Workload("headroom-%s-%d" % (p, HEADROOM_TILES), p, HEADROOM_TILES,
                     HEADROOM_TILES if p in ONE_PER_TILE else HEADROOM_TRANSFERS)
            for p in HEADROOM_PATTERNS]


def write_file(path, text):
    """Writes a file whole or not at all; RuntimeError saying why not."""
    try:
        atomic_file.write_file_atomically(path, text)
    except atomic_file.WriteError as e:
        raise RuntimeError("write %s: %s" % (e.name, atomic_file.os_error_text(e.number))) from e


def run(cmd, **kw):
    """Runs a command to completion, capturing its output as text."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def pinned(cmd, cpu):
    """The command pinned to processor `cpu` with taskset, unchanged when cpu is None."""
    return cmd if cpu is None else ["taskset", "-c", str(cpu)] + cmd


def progress(started, text):
    """One line of progress on standard error, with the time since the start."""
    sys.stderr.write("[%5.0f s] %s\n" % (time.monotonic() - started, text))
    sys.stderr.flush()


def last_error_line(text, fallback):
    """The last non-empty line of a program's error output."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else fallback


def generate(gen, w, folder):
    """Writes the workload's snapshot with vexa-snapshot-gen --seed 1."""
    w.path = os.path.join(folder, w.name + ".json")
    cmd = [gen, "--seed", "1", "--tiles", str(w.tiles), "--phases", "1",
           "--transfers", str(w.transfers), "--pattern", w.pattern, "-o", w.path]
    r = run(cmd)
    if r.returncode != 0:
        raise RuntimeError("generator failed: %s\n%s" % (" ".join(cmd), r.stderr))


# --- The base build -----------------------------------------------------------

def cmake_cache(build):
    """The entries of a CMake build folder's cache, by name."""
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def configure_flags(build):
    """The CMake arguments that configured `build`, to configure the base the same way."""
    cache = cmake_cache(build)
    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    flags = ["-G", cache.get("CMAKE_GENERATOR", "Ninja"), "-DCMAKE_BUILD_TYPE=" + build_type]
    for name in ["CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS_" + build_type.upper()]:
        if name in cache:
            flags.append("-D%s=%s" % (name, cache[name]))
    return flags


def export_commit(commit, source):
    """Writes the tree of `commit` into the folder `source` (git archive | tar -x)."""
    partial = source + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", "--format=tar", commit],
                               stdout=subprocess.PIPE)
    untar = subprocess.run(["tar", "-x", "-C", partial], stdin=archive.stdout)
    archive.stdout.close()
    if archive.wait() != 0 or untar.returncode != 0:
        raise RuntimeError("exporting %s with git archive failed" % commit)
    os.rename(partial, source)  # only a complete export is ever reused


def base_build(build, commit, jobs, started):
    """vexa-tests of `commit`, built alone under BUILD/bench-base/COMMIT/.

    Returns (binary, full commit, None), or (None, None, why there is none).
    An existing build of the same commit is reused.
    """
    if shutil.which("git") is None:
        return None, None, "git is not installed"
    r = run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet", commit + "^{commit}"])
    if r.returncode != 0:
        return None, None, "commit %s is not in this repository" % commit
    full = r.stdout.strip()
    folder = os.path.join(build, "bench-base", full)
    source, base = os.path.join(folder, "source"), os.path.join(folder, "build")
    binary = os.path.join(base, "src", "driver", "vexa-tests")
    if os.path.exists(binary):
        return binary, full, None
    progress(started, "building vexa-tests of %s in %s" % (full[:12], os.path.relpath(folder)))
    if not os.path.isdir(source):
        try:
            export_commit(full, source)
        except RuntimeError as e:
            return None, full, str(e)
    log = os.path.join(folder, "build.log")
    with open(log, "w") as out:
        for cmd in (["cmake", "-S", source, "-B", base] + configure_flags(build),
                    ["cmake", "--build", base, "-j", str(jobs), "--target", "vexa-tests"]):
            if subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                return None, full, "building %s failed (see %s)" % (full[:12], log)
    return binary, full, None


# --- Measurements -------------------------------------------------------------

def read_jsonl(path):
    """The records of a JSON Lines file."""
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def bench_results(vexa_bench, ws, results, cpu):
    """vexa-bench run over the workloads into `results`; fills each workload's record."""
    cmd = pinned([vexa_bench, "run", *[w.path for w in ws], "-o", results,
                  "--warmup", str(WARMUP), "--iterations", str(ITERATIONS)], cpu)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)  # its progress goes to the terminal
    if not os.path.exists(results):
        raise RuntimeError("vexa-bench run failed with status %d" % r.returncode)
    by_path = {w.path: w for w in ws}
    for record in read_jsonl(results):
        if record["record"] == "phase":
            by_path[record["snapshot"]].record = record
        elif record["record"] == "failure":
            by_path[record["snapshot"]].error = "FAILED: " + record["error"]
    for w in ws:
        if w.record is None and not w.error:
            w.error = "FAILED: no result in %s" % results


def peak_memory(vexa, w):
    """Maximum resident set of one vexa-tests run on the workload, against its budget."""
    r = run(["/usr/bin/time", "-v", vexa, w.path, "--warmup", str(WARMUP),
             "--iterations", str(MEMORY_ITERATIONS)])
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode != 0 or m is None:
        # vexa-tests' own message comes before time's report.
        return {"error": last_error_line(r.stderr.split("\tCommand being timed")[0], "no report")}
    file_mb = os.path.getsize(w.path) / 1e6
    return {"peak_mb": int(m.group(1)) * 1024 / 1e6, "file_mb": file_mb,
            "budget_mb": MEMORY_BASE_MB + 2 * file_mb}


def markdown_tables(text):
    """The rows of every table of a Markdown report, as dicts by column, per section title."""
    sections, title, header = {}, "", None
    for line in text.splitlines():
        if line.startswith("## "):
            title, header = line[3:].strip(), None
            sections.setdefault(title, [])
        elif line.startswith("|") and title:
            cells = [c.strip().strip("*").replace("\\|", "|")
                     for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if header is None:
                header = cells
            elif not all(set(c) <= set("-: ") for c in cells):
                sections[title].append(dict(zip(header, cells)))
        else:
            header = None
    return sections


def ab(vexa_bench, old, new, paths, prefix, rounds, warmup, iterations, option_sets, cpu):
    """`vexa-bench ab` of the two builds; the rows of its report's speed and outputs tables.

    The Markdown report is kept beside the two result files it writes.
    """
    cmd = [vexa_bench, "ab", old, new, *paths, "--rounds", str(rounds), "--warmup", str(warmup),
           "--iterations", str(iterations), "--format", "md", "-o", prefix]
    cmd += ["--options=" + o for o in option_sets]
    r = run(pinned(cmd, cpu))
    if r.returncode != 0:
        raise RuntimeError("vexa-bench ab failed: " + last_error_line(r.stderr, "no message"))
    write_file(prefix + ".md", r.stdout)
    sections = markdown_tables(r.stdout)
    return sections.get("Speed", []), sections["Outputs"]


def ab_tier(w):
    """The (rounds, warmup, iterations) of `vexa-bench ab` for a workload."""
    run_ms = w.median("schedule_codegen_ms") + w.median("validation_ms")
    return next(tier[1:] for tier in AB_TIERS if run_ms <= tier[0])


def compare_base(vexa_bench, old, new, ws, out_dir, cpu, started):
    """Runs ab on the workloads by tier and on the examples.

    Returns (the examples' speed rows, the outputs rows of phases that changed
    or failed, the tiers run as (rounds, warmup, iterations, workload count)).
    """
    # Some scaling steps are the same phase as a pattern workload: each phase
    # is run once and its row shared.
    first = {}
    for w in ws:
        if w.record:
            first.setdefault(w.record["sha256"], w)
    measured = list(first.values())
    outputs, tiers = [], []
    for rounds, warmup, iterations in sorted({ab_tier(w) for w in measured}, reverse=True):
        group = [w for w in measured if ab_tier(w) == (rounds, warmup, iterations)]
        progress(started, "ab: %d phases, %d rounds of %d+%d runs"
                 % (len(group), rounds, warmup, iterations))
        prefix = os.path.join(out_dir, "ab-%dx%d+%d" % (rounds, warmup, iterations))
        speed, rows = ab(vexa_bench, old, new, [w.path for w in group], prefix, rounds, warmup,
                         iterations, [""], cpu)
        by_path = {row["snapshot"]: row for row in speed}
        for w in group:
            w.speed = by_path.get(w.path)
        outputs += rows
        tiers.append((rounds, warmup, iterations, len(group)))
    for w in ws:
        if w.record and first[w.record["sha256"]] is not w:
            w.same_as = first[w.record["sha256"]].name
            w.speed = first[w.record["sha256"]].speed
    examples = []
    for example, option_sets in EXAMPLES:
        progress(started, "ab: " + example)
        name = os.path.splitext(os.path.basename(example))[0]
        speed, rows = ab(vexa_bench, old, new, [os.path.join(ROOT, example)],
                         os.path.join(out_dir, "ab-" + name), EXAMPLE_ROUNDS, WARMUP,
                         EXAMPLE_ITERATIONS, option_sets, cpu)
        examples += speed
        outputs += rows
    return examples, outputs, tiers


def cpu_idle_ticks():
    """Idle ticks of every processor from /proc/stat, by processor number; empty without it."""
    ticks = {}
    try:
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) +(\d+) +(\d+) +(\d+) +(\d+)", line)
                if m:
                    ticks[int(m.group(1))] = int(m.group(5))
    except OSError:
        pass
    return ticks


def second_cpu_of(cpu):
    """Another processor this process may use: the idlest over one second (other processes
    share the machine), of equally idle ones the highest below `cpu`; None alone."""
    others = sorted(c for c in os.sched_getaffinity(0) if c != cpu)
    if not others:
        return None
    before = cpu_idle_ticks()
    time.sleep(1)
    after = cpu_idle_ticks()
    idle = {c: after.get(c, 0) - before.get(c, 0) for c in others}
    return max(others, key=lambda c: (idle[c], c < cpu, c if c < cpu else -c))


def second_cpu(vexa_bench, vexa, ws, out_dir, cpu, second, started):
    """`vexa-bench ab` of vexa-tests on `cpu` alone against the same build on `cpu` and `second`.

    The old side is a wrapper that pins vexa-tests to `cpu`; ab itself runs on both
    processors. Returns (the speed rows by snapshot path, the outputs rows of phases
    that differ or failed).
    """
    wrapper = os.path.join(out_dir, "vexa-tests-one-cpu")
    write_file(wrapper, "#!/bin/sh\nexec taskset -c %d %s \"$@\"\n" % (cpu, vexa))
    os.chmod(wrapper, 0o755)
    measured = [w for w in ws if w.series in RETRY_SERIES and w.record]
    rows, outputs = {}, []
    for rounds, warmup, iterations in sorted({ab_tier(w) for w in measured}, reverse=True):
        group = [w for w in measured if ab_tier(w) == (rounds, warmup, iterations)]
        progress(started, "second CPU: %d phases, %d rounds of %d+%d runs"
                 % (len(group), rounds, warmup, iterations))
        prefix = os.path.join(out_dir, "ab-second-cpu-%dx%d+%d" % (rounds, warmup, iterations))
        speed, differ = ab(vexa_bench, wrapper, vexa, [w.path for w in group], prefix, rounds,
                           warmup, iterations, [""], "%d,%d" % (cpu, second))
        rows.update({row["snapshot"]: row for row in speed})
        outputs += differ
    return rows, outputs


def reader_throughput(bench_binary, path, cpu):
    """Median MB/s and ms of the file benchmarks of the snapshot reader, by benchmark name."""
    env = dict(os.environ, VEXA_SNAPSHOT_BENCH_FILE=path)
    r = run(pinned([bench_binary, "--benchmark_filter=SnapshotFile",
                    "--benchmark_repetitions=%d" % READER_REPETITIONS,
                    "--benchmark_report_aggregates_only=true", "--benchmark_format=json"], cpu),
            env=env)
    if r.returncode != 0:
        raise RuntimeError("reader benchmark failed: " + last_error_line(r.stderr, "no message"))
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError("reader benchmark: " + b.get("error_message", "error"))
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = {"mbps": b["bytes_per_second"] / 1e6, "ms": b["real_time"]}
    return out


def allocation_counters(build):
    """Counters named like allocations of the exchange micro-benchmarks that have them.

    Returns [(binary, benchmark, {counter: value})]; empty when no benchmark counts them.
    """
    found = []
    folder = os.path.join(build, "src", "exchange")
    for binary in sorted(os.listdir(folder)):
        path = os.path.join(folder, binary)
        if not binary.endswith("_bench") or not os.access(path, os.X_OK):
            continue
        names = run([path, "--benchmark_list_tests"]).stdout.split()
        if not any("alloc" in n.lower() for n in names):
            continue
        r = run([path, "--benchmark_filter=[Aa]lloc", "--benchmark_format=json"])
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (binary, last_error_line(r.stderr, "no message")))
        for b in json.loads(r.stdout)["benchmarks"]:
            counters = {k: v for k, v in b.items() if "alloc" in k.lower()}
            if counters:
                found.append((binary, b["name"], counters))
    return found


def explore(explorer, path):
    """The summary line of vexa-explore on the one phase of `path`, as a dict."""
    r = run([explorer, path, "--evaluations", str(EXPLORE_EVALUATIONS),
             "--jobs", str(EXPLORE_JOBS), "--seed", "1"])
    for line in r.stdout.splitlines():
        if "productionHorizonCycles=" in line:
            return dict(kv.split("=", 1) for kv in line.split())
    raise RuntimeError("vexa-explore failed: " + last_error_line(r.stderr, "no report"))


def placement_count(calls):
    """(placements, the commit function counted) from callgrind's calls by function name:
    the calls of the first of COMMIT_FUNCTIONS that was called; (0, None) when none was."""
    for prefix in COMMIT_FUNCTIONS:
        names = [name for name in calls if name.startswith(prefix)]
        if names:
            return sum(calls[name] for name in names), prefix[:-1]
    return 0, None


def count_placements(vexa, w, cpu):
    """Instructions of the phase's scheduling and its placements in one run of `vexa`.

    Under callgrind, collecting only inside SCHEDULING_FUNCTION, pinned to
    `cpu`: with one CPU the alignment retry runs after the deferred run, on
    the thread counted. {"instructions", "placements", "commit"} or {"error"}.
    """
    command = [vexa, w.path, "--warmup", "0", "--iterations", "1"]
    try:
        counted, failed = callgrind.run(command, SCHEDULING_FUNCTION,
                                        callgrind.instructions_and_calls, pinned([], cpu),
                                        ["--quiet"])
    except OSError as e:
        return {"error": "cannot run valgrind: %s" % e}
    if failed is not None:
        return {"error": "FAILED: " + last_error_line(failed.stderr,
                                                      "exit status %d" % failed.returncode)}
    instructions, calls = counted
    placements, commit = placement_count(calls)
    if instructions == 0:
        return {"error": "nothing counted inside %s" % SCHEDULING_FUNCTION}
    if not placements:
        return {"error": "no call of the phase program builder's commit counted"}
    return {"instructions": instructions, "placements": placements, "commit": commit}


def count_all_placements(vexa, old, ws, cpu, started):
    """count_placements of this build and the base (when there is one) on every workload."""
    if shutil.which("valgrind") is None:
        for w in ws:
            w.counted = {"new": {"error": "valgrind is not installed"}}
        return
    for w in ws:
        progress(started, "callgrind: %s" % w.name)
        w.counted = {"new": count_placements(vexa, w, cpu)}
        if old:
            w.counted["base"] = count_placements(old, w, cpu)


# --- The report ---------------------------------------------------------------

def machine():
    """The machine, for the report's header."""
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
    return "%d CPUs (nproc), %s, %.1f GiB memory, Linux %s" % (
        os.cpu_count(), model, mem_kib / 1024.0 / 1024.0, platform.release())


def this_commit():
    """The commit of the tree measured, marked when it has uncommitted changes."""
    if shutil.which("git") is None:
        return "unknown (no git)"
    commit = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).stdout.strip()
    if run(["git", "--no-optional-locks", "-C", ROOT, "status", "--porcelain",
            "--untracked-files=no"]).stdout.strip():
        commit += " (with uncommitted changes)"
    return commit or "unknown"


def loadavg():
    """The three load averages as text."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fmt(v, digits=1):
    """A number with `digits` decimals, "-" for None."""
    return "-" if v is None else "%.*f" % (digits, v)


def table(head, rows):
    """A Markdown table."""
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]


def speed_up_summary(ratios):
    """Geometric mean of ratios new/old and the smallest speed-up old/new, as a sentence."""
    mean = math.exp(sum(math.log(r) for _, r in ratios) / len(ratios))
    name, worst = max(ratios, key=lambda item: item[1])
    return ("geometric mean of the ratios new/old %.3f (speed-up %.2fx); smallest speed-up "
            "%.2fx (%s)" % (mean, 1 / mean, 1 / worst, name))


def changed_outputs(outputs):
    """The outputs rows of phases whose results differ, leaving out those that failed alike."""
    return [r for r in outputs if r["status"] != "failed in both"]


def base_section(ws, examples, outputs, tiers, base_label, skipped):
    """Speed against the base build per workload and per example phase, and changed outputs."""
    lines = ["## Side by side with %s" % base_label, ""]
    if skipped:
        return lines + ["Not compared: %s." % skipped]
    changed = changed_outputs(outputs)
    if outputs:
        lines += ["**OUTPUTS CHANGED against the base build** (BUILD/bench/ab-*.md):" if changed
                  else "Failed alike in both builds:", ""]
        lines += table(["snapshot", "phase", "options", "status", "fields / error"],
                       [[os.path.basename(r["snapshot"]), r["phase"], r["options"], r["status"],
                         r["fields / error"]] for r in outputs])
    if not changed:
        lines += ([""] if outputs else []) + [
            "Outputs (every result field, fingerprints included) are identical in both builds "
            "on every workload and example."]
    lines += ["", "`vexa-bench ab OLD NEW FILES --rounds R --warmup W --iterations I` runs the two "
              "builds alternately; a sample is one run's schedule+codegen median. Rounds by the "
              "time of one run: " + "; ".join("%d phases with R=%d, W=%d, I=%d" % (n, r, w, i)
                                               for r, w, i, n in tiers) +
              ". Ratio = median new / median old with its 95% bootstrap interval; the verdict "
              "needs p < 0.05 and a ratio outside [0.980, 1.020].", ""]
    rows, ratios = [], []
    for w in ws:
        s = w.speed
        if s is None:
            rows.append([w.name, w.error or "not compared", "", "", "", "", ""])
            continue
        if s["ratio"] != "-" and not w.same_as:
            ratios.append((w.name, float(s["ratio"])))
        notes = [n for n in (s["note"], w.same_as and "same phase as " + w.same_as) if n]
        rows.append([w.name, s["samples"], s["base ms"], s["new ms"], s["ratio"], s["95% CI"],
                     s["verdict"] + (" (%s)" % "; ".join(notes) if notes else "")])
    lines += table(["workload", "samples old/new", "old ms", "new ms", "ratio new/old",
                    "95% CI", "verdict"], rows)
    if ratios:
        lines += ["", "Over the %d distinct workload phases: %s." % (len(ratios),
                                                                  speed_up_summary(ratios))]
    lines += ["", "### Examples", ""]
    lines += table(["snapshot", "phase", "options", "old ms", "new ms", "ratio new/old", "95% CI",
                    "verdict"],
                   [[os.path.basename(s["snapshot"]), s["phase"], s["options"], s["base ms"],
                     s["new ms"], s["ratio"], s["95% CI"], s["verdict"]] for s in examples])
    example_ratios = [("%s:%s %s" % (os.path.basename(s["snapshot"]), s["phase"], s["options"]),
                       float(s["ratio"])) for s in examples if s["ratio"] != "-"]
    if example_ratios:
        lines += ["", "Over the example phases: " + speed_up_summary(example_ratios) + "."]
    return lines


def workload_section(ws):
    """Results and times of this build per workload, from results.jsonl."""
    rows = []
    for w in ws:
        if w.record is None:
            rows.append([w.name, w.pattern, w.tiles, w.transfers, w.error] + [""] * 7)
            continue
        r = w.record["result"]
        sched, val = w.median("schedule_codegen_ms"), w.median("validation_ms")
        rows.append([w.name, w.pattern, w.tiles, r["transfers"], r["destinations"],
                     r["horizon_cycles"], r["endpoint_lower_bound_cycles"],
                     r["lower_bound_gap_cycles"], fmt(sched), fmt(val, 2),
                     ratio_cell(sched / val if val > 0 else None)])
    return ["## Workloads", "", "Medians of %d timed runs after %d warm-up "
            "(`vexa-bench run`, BUILD/bench/results.jsonl). Gap = horizon - endpoint lower "
            "bound, in cycles. Ratio = schedule+codegen / validation, the target at most %.0f."
            % (ITERATIONS, WARMUP, RATIO_TARGET), ""] + table(
                ["workload", "pattern", "tiles", "transfers", "destinations", "horizon",
                 "lower bound", "gap", "schedule+codegen ms", "validation ms", "ratio"], rows)


def ratio_cell(ratio):
    """Schedule+codegen over validation, "miss" marked above the target; "-" for None."""
    if ratio is None:
        return "-"
    return "%.1f" % ratio if ratio <= RATIO_TARGET else "**%.1f miss**" % ratio


def per_placement(counted):
    """Instructions per placement of a count_placements result, None for an error."""
    if counted is None or "error" in counted:
        return None
    return counted["instructions"] / counted["placements"]


def thousands(v):
    """A count in thousands with one decimal ("18.4k"), "-" for None."""
    return "-" if v is None else "%.1fk" % (v / 1000)


def placement_verdict(w, new):
    """The new build's instructions per placement against the workload's target."""
    target = PLACEMENT_TARGETS[w.series]
    if new is None:
        return "-"
    if w.transfers < PLACEMENT_TARGET_FROM:
        return "- (target from %dk)" % (PLACEMENT_TARGET_FROM // 1000)
    if new <= target:
        return "within (%.2fx the target)" % (new / target)
    return "**miss** (%.2fx the target)" % (new / target)


def placement_section(ws, base_label, cpu, skipped):
    """Instructions per placement of this build and the base, against the targets."""
    lines = ["## Instructions per placement", ""]
    if not ws:
        return lines + ["No workload of this set is counted."]
    commits = []
    for label, side in (("old", "base"), ("new", "new")):
        names = sorted({w.counted[side]["commit"] for w in ws
                        if "commit" in w.counted.get(side, {})})
        if names:
            commits.append("%s: %s" % (label, ", ".join("`%s`" % n for n in names)))
    lines += ["One `vexa-tests FILE --warmup 0 --iterations 1` of each build under `valgrind "
              "--tool=callgrind --toggle-collect='%s'`, pinned to CPU %s (so that the alignment "
              "retry runs after the deferred run, on the thread counted): the instructions of the "
              "phase's scheduling, every run of it included, over its placements, counted exactly "
              "as callgrind's calls of the phase program builder's commit (%s). Placements "
              "beyond the transfers are the runs after the first. Targets (3x the floor) from "
              "%dk transfers: %s. Old = %s."
              % (SCHEDULING_FUNCTION, "none" if cpu is None else cpu,
                 "; ".join(commits) or "none counted",
                 PLACEMENT_TARGET_FROM // 1000,
                 ", ".join("%s at most %s" % (series, thousands(target))
                           for series, target in PLACEMENT_TARGETS.items()),
                 "not compared: " + skipped if skipped else base_label), ""]
    rows = []
    for w in ws:
        old, new = w.counted.get("base"), w.counted.get("new")
        old_each, new_each = per_placement(old), per_placement(new)
        cells = [w.name, w.transfers]
        for side, each in ((old, old_each), (new, new_each)):
            if side is None:
                cells += ["-", "-"]
            elif each is None:
                cells += [side["error"], "-"]
            else:
                cells += [side["placements"], thousands(each)]
        ratio = new_each / old_each if old_each and new_each is not None else None
        cells += [fmt(ratio, 3), thousands(PLACEMENT_TARGETS[w.series]),
                  placement_verdict(w, new_each)]
        rows.append(cells)
    return lines + table(["workload", "transfers", "old placements", "old instructions/placement",
                          "new placements", "new instructions/placement", "ratio new/old",
                          "target", "verdict"], rows)


def memory_section(ws):
    """Peak memory per workload against its budget."""
    rows = []
    for w in ws:
        p = w.peak
        if p is None or "error" in p:
            rows.append([w.name, "", "", "", w.error or "FAILED: " + p["error"]])
            continue
        verdict = "within" if p["peak_mb"] <= p["budget_mb"] else "**over**"
        rows.append([w.name, fmt(p["file_mb"], 2), fmt(p["peak_mb"]), fmt(p["budget_mb"]),
                     "%s (%.1f of %.1f MB)" % (verdict, p["peak_mb"], p["budget_mb"])])
    return ["## Peak memory", "", "Maximum resident set size of `vexa-tests FILE --warmup %d "
            "--iterations %d` from `/usr/bin/time -v`; budget %.0f MB + 2 x the file size."
            % (WARMUP, MEMORY_ITERATIONS, MEMORY_BASE_MB), ""] + table(
                ["workload", "file MB", "peak MB", "budget MB", "verdict"], rows)


def growth_cell(g, target=GROWTH_TARGET):
    """A growth figure, "miss" marked above `target`."""
    return "%.2f" % g if g <= target else "**%.2f miss**" % g


def growth_target(series, transfers):
    """The most growth allowed on one CPU at the doubling into `transfers`."""
    return RETRY_STEP_TARGET if RETRY_FIRST_SIZE.get(series) == transfers else GROWTH_TARGET


def growth(prev, cur, samples, target=GROWTH_TARGET):
    """time(2n) / time(n) of the fastest runs, "miss" marked above the target; "-" without one."""
    if prev is None or prev.record is None or cur.record is None or prev.fastest(samples) <= 0:
        return "-"
    return growth_cell(cur.fastest(samples) / prev.fastest(samples), target)


def growth_section(ws):
    """Growth per doubling along every scaling series."""
    lines = ["## Growth per doubling (1472 tiles)", "",
             "Growth = time(2n) / time(n), of the fastest of the %d timed runs of results.jsonl "
             "(the least disturbed by other processes); 2.00 is linear, the target at most "
             "%.1f (schedule+codegen: %.1f at the doubling where the alignment retry starts, "
             "into 4k transfers for mixed and multicast). Point-to-point phases are permutations, so they stop at 1k transfers."
             % (ITERATIONS, GROWTH_TARGET, RETRY_STEP_TARGET)]
    for series in SCALING_PATTERNS:
        steps = [w for w in ws if w.series == series]
        rows, prev = [], None
        for w in steps:
            if w.record is None:
                rows.append([w.transfers, w.error, "", "", ""])
            else:
                rows.append([w.transfers, fmt(w.fastest("schedule_codegen_ms")),
                             growth(prev, w, "schedule_codegen_ms",
                                    growth_target(series, w.transfers)),
                             fmt(w.fastest("validation_ms"), 2), growth(prev, w, "validation_ms")])
            prev = w
        lines += ["", "### " + series, ""] + table(
            ["transfers", "schedule+codegen fastest ms", "growth", "validation fastest ms",
             "growth"], rows)
    return lines


def second_cpu_section(ws, cpus, rows, error):
    """One CPU against two on the retry series, and growth per doubling with two."""
    lines = ["## A second CPU", ""]
    if error:
        return lines + ["Not measured: " + error]
    lines += ["The incremental run of the alignment retry starts beside the deferred run when "
              "two CPUs are free for the phase (phases of at least 3000 transfers and at most "
              "150000 receives); pinned to one CPU the build runs as before. `vexa-bench ab` of "
              "this build pinned to CPU %d alone (one) against the same build on CPUs %d and %d "
              "(two), rounds by the time of one run as for the base; the outputs of the two "
              "must be identical. Growth from the medians of the two-CPU runs."
              % (cpus[0], cpus[0], cpus[1])]
    for series in RETRY_SERIES:
        table_rows, prev = [], None
        for w in [w for w in ws if w.series == series]:
            r = rows.get(w.path)
            if r is None:
                table_rows.append([w.transfers, w.error or "not compared", "", "", "", "", ""])
                prev = None
                continue
            g = "-"
            if prev is not None and float(prev["new ms"]) > 0:
                g = growth_cell(float(r["new ms"]) / float(prev["new ms"]))
            table_rows.append([w.transfers, r["base ms"], r["new ms"], r["ratio"], r["95% CI"],
                               r["verdict"], g])
            prev = r
        lines += ["", "### " + series, ""] + table(
            ["transfers", "one CPU ms", "two CPUs ms", "ratio two/one", "95% CI", "verdict",
             "growth (two CPUs)"], table_rows)
    return lines


def reader_section(path, reader, error):
    """Load throughput of both snapshot readers on one large file."""
    lines = ["## Snapshot load throughput", "",
             "`vexa_snapshot_bench` with `VEXA_SNAPSHOT_BENCH_FILE=%s` (src/snapshot/"
             "snapshot_reader_bench.cc; 3 phases of 20k transfers: mixed, shift, multicast; "
             "%.1f MB): open, read, close, then validate; median of %d repetitions."
             % (os.path.basename(path), os.path.getsize(path) / 1e6 if os.path.exists(path) else 0,
                READER_REPETITIONS), ""]
    if error:
        return lines + ["Not measured: " + error]
    rows = []
    for label, arg in [("fast (exact on refusal)", 0), ("exact", 1)]:
        lv = reader.get("BM_LoadAndValidateSnapshotFile/exact_only:%d" % arg, {})
        rd = reader.get("BM_ReadSnapshotFile/exact_only:%d" % arg, {})
        rows.append([label, fmt(lv.get("mbps")), fmt(lv.get("ms")), fmt(rd.get("mbps")),
                     fmt(rd.get("ms"))])
    va = reader.get("BM_ValidateSnapshotFile", {})
    return lines + table(["reader", "load+validate MB/s", "load+validate ms", "read only MB/s",
                          "read only ms"], rows) + ["", "Validation alone: %s ms."
                                                    % fmt(va.get("ms"), 2)]


def allocation_section(counters, error):
    """Allocations per placement from the exchange micro-benchmarks, when one counts them."""
    lines = ["## Allocations per placement", ""]
    if error:
        return lines + ["Not measured: " + error]
    if not counters:
        return lines + ["No micro-benchmark in BUILD/src/exchange/ counts allocations yet; no "
                        "figures."]
    names = sorted({k for _, _, c in counters for k in c})
    return lines + table(["binary", "benchmark"] + names,
                         [[binary, name] + [fmt(c.get(k), 2) for k in names]
                          for binary, name, c in counters])


def headroom_section(results):
    """vexa-explore per phase: production horizon against the best found and the bound."""
    rows = []
    for w, r in results:
        if isinstance(r, str):
            rows.append([w.name, w.tiles, w.transfers, r, "", "", "", "", ""])
            continue
        rows.append([w.name, w.tiles, w.transfers, r["productionHorizonCycles"],
                     r["bestHorizonCycles"], "%s (%s)" % (r["lowerBoundCycles"],
                                                          r["lowerBoundKind"]),
                     r["improvementPercent"], r["optimalityGapPercent"],
                     "yes" if r["provenOptimal"] == "true" else "no"])
    return ["## Headroom", "", "`vexa-explore FILE --evaluations %d --jobs %d --seed 1` (the "
            "same result on every run). Improvement = how much shorter the best schedule "
            "found is than production; gap = how far it can still be above the optimum."
            % (EXPLORE_EVALUATIONS, EXPLORE_JOBS), ""] + table(
                ["phase", "tiles", "transfers", "production horizon", "best found",
                 "best bound (kind)", "improvement %", "gap %", "proven optimal"], rows)


# --- The run ------------------------------------------------------------------

def main():
    """Generates, measures and writes BUILD/bench/RESULTS.md; returns the exit status."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--base", default="", help="commit or tag to compare with (none: skip)")
    parser.add_argument("--cpu", type=int, help="processor to pin timed runs to "
                                                "(default: the last one this process may use)")
    parser.add_argument("--jobs", type=int, default=5, help="build jobs of the base build")
    parser.add_argument("--quick", action="store_true",
                        help="only the small and medium sizes and 1k-2k scaling")
    parser.add_argument("--only", choices=["instructions"],
                        help="run this step alone, its table in BUILD/bench/INSTRUCTIONS.md")
    args = parser.parse_args()

    started = time.monotonic()
    build = os.path.abspath(args.build)
    tool = {name: os.path.join(build, "src", folder, name) for folder, name in [
        ("driver", "vexa-tests"), ("generator", "vexa-snapshot-gen"), ("bench", "vexa-bench"),
        ("snapshot", "vexa_snapshot_bench"), ("explore", "vexa-explore")]}
    out_dir = os.path.join(build, "bench")
    os.makedirs(out_dir, exist_ok=True)
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    if shutil.which("taskset") is None:
        progress(started, "taskset is not installed: timed runs are not pinned")
        cpu = None
    load_start = loadavg()
    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")

    ws = workloads(args.quick)
    if args.only:
        ws = placement_workloads(ws)
    for w in ws:
        generate(tool["vexa-snapshot-gen"], w, out_dir)
    old, base_commit, skipped = None, None, "no base commit given"
    if args.base:
        old, base_commit, skipped = base_build(build, args.base, args.jobs, started)
        if skipped:
            progress(started, "no comparison with %s: %s" % (args.base, skipped))
    base_label = ("%s (%s)" % (args.base, base_commit[:12])) if base_commit else args.base or "-"
    if args.only:
        return instructions_only(tool["vexa-tests"], old, ws, out_dir, cpu, base_label, skipped,
                                 args.quick, started)

    progress(started, "vexa-bench run: %d workloads" % len(ws))
    results = os.path.join(out_dir, "results.jsonl")
    bench_results(tool["vexa-bench"], ws, results, cpu)

    examples, outputs, tiers = [], [], []
    for stale in glob.glob(os.path.join(out_dir, "ab-*")):
        os.remove(stale)  # an earlier comparison's, perhaps of other tiers
    if old:
        try:
            examples, outputs, tiers = compare_base(tool["vexa-bench"], old, tool["vexa-tests"],
                                                    ws, out_dir, cpu, started)
        except RuntimeError as e:
            skipped = str(e)
    counted = placement_workloads(ws)
    count_all_placements(tool["vexa-tests"], old, counted, cpu, started)
    changed = changed_outputs(outputs)
    if changed:
        progress(started, "OUTPUTS CHANGED against %s in %d phases: see %s/ab-*.md"
                 % (args.base, len(changed), out_dir))

    cpus, second_rows, second_error = None, {}, ""
    second = second_cpu_of(cpu) if cpu is not None else None
    if second is None:
        second_error = "no second processor to pin to"
    else:
        cpus = (cpu, second)
        try:
            second_rows, differ = second_cpu(tool["vexa-bench"], tool["vexa-tests"], ws,
                                             out_dir, cpu, second, started)
        except RuntimeError as e:
            second_error, differ = str(e), []
        if changed_outputs(differ):
            # The same build must give the same results on one CPU and on two.
            second_error = "OUTPUTS DIFFER between one CPU and two (BUILD/bench/ab-second-cpu-*.md)"
            changed += changed_outputs(differ)

    progress(started, "peak memory")
    for w in ws:
        if w.record:
            w.peak = peak_memory(tool["vexa-tests"], w)

    progress(started, "snapshot reader")
    reader_file = os.path.join(out_dir, "reader-3x20k.json")
    reader, reader_error = {}, ""
    r = run([tool["vexa-snapshot-gen"], "--seed", "1", "--tiles", str(FULL_TILES), "--phases",
             "3", "--transfers", "20000", "--pattern", "mixed,shift,multicast", "-o", reader_file])
    try:
        if r.returncode != 0:
            raise RuntimeError("generator failed: " + last_error_line(r.stderr, "no message"))
        reader = reader_throughput(tool["vexa_snapshot_bench"], reader_file, cpu)
    except RuntimeError as e:
        reader_error = str(e)

    progress(started, "allocation counters")
    try:
        counters, counter_error = allocation_counters(build), ""
    except RuntimeError as e:
        counters, counter_error = [], str(e)

    progress(started, "headroom")
    explored = []
    for w in [w for w in ws if w.name in ("small", "medium")] + headroom_workloads():
        if not w.path:
            generate(tool["vexa-snapshot-gen"], w, out_dir)
        try:
            explored.append((w, explore(tool["vexa-explore"], w.path)))
        except RuntimeError as e:
            explored.append((w, "FAILED: %s" % e))

    total = time.monotonic() - started
    lines = ["# vexa-tests benchmark results", "",
             "Written by `make bench` (bench/workload_tables.py). Date: %s." % date, "",
             "Workload set: %s." % ("quick (BENCH_QUICK=1)" if args.quick else "full"), "",
             "Machine: %s. Commit %s, base %s. Timed runs pinned to CPU %s. Load average at "
             "start %s, at end %s (other processes share the machine; timings are of one "
             "process among them). Total time %.0f s."
             % (machine(), this_commit(), base_label, "none" if cpu is None else cpu,
                load_start, loadavg(), total), "",
             "Each workload is one phase generated by `vexa-snapshot-gen --seed 1`. "
             "MB = 10^6 bytes.", ""]
    lines += base_section(ws, examples, outputs, tiers, base_label, skipped) + [""]
    lines += placement_section(counted, base_label, cpu, skipped) + [""]
    lines += workload_section(ws) + [""]
    lines += memory_section(ws) + [""]
    lines += growth_section(ws) + [""]
    lines += second_cpu_section(ws, cpus, second_rows, second_error) + [""]
    lines += reader_section(reader_file, reader, reader_error) + [""]
    lines += allocation_section(counters, counter_error) + [""]
    lines += headroom_section(explored)
    text = "\n".join(lines) + "\n"
    report = os.path.join(out_dir, "RESULTS.md")
    try:
        atomic_file.write_file_atomically(report, text)
    except atomic_file.WriteError as e:
        print(text)  # the hour of measurements is not lost with the file
        sys.stderr.write("Error: %s\n" % e)
        return 1
    print(text)
    progress(started, "written to %s and %s" % (report, results))
    failed = [w for w in ws if w.error] or [w for w in ws if w.peak and "error" in w.peak]
    return 1 if failed or changed or counting_failed(counted) else 0


def counting_failed(ws):
    """The workloads on which a build's callgrind run failed."""
    return [w for w in ws if any("error" in c for c in w.counted.values())]


def instructions_only(vexa, old, ws, out_dir, cpu, base_label, skipped, quick, started):
    """The instructions step alone: its table on standard output and in INSTRUCTIONS.md."""
    count_all_placements(vexa, old, ws, cpu, started)
    lines = ["# vexa-tests instructions per placement", "",
             "Written by `make bench BENCH_ONLY=instructions` (bench/workload_tables.py). "
             "Workload set: %s. Commit %s, base %s. Machine: %s."
             % ("quick (BENCH_QUICK=1)" if quick else "full", this_commit(), base_label,
                machine()), ""]
    text = "\n".join(lines + placement_section(ws, base_label, cpu, skipped)) + "\n"
    print(text)
    report = os.path.join(out_dir, "INSTRUCTIONS.md")
    try:
        atomic_file.write_file_atomically(report, text)
    except atomic_file.WriteError as e:
        sys.stderr.write("Error: %s\n" % e)
        return 1
    progress(started, "written to %s" % report)
    return 1 if counting_failed(ws) else 0


if __name__ == "__main__":
    sys.exit(main())
