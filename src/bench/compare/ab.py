"""`vexa-bench ab`: two vexa-tests builds head to head on the same snapshots.

    vexa-bench ab --base REV [--new REV|BINARY] PATH...
    vexa-bench ab OLD_VEXA_TESTS NEW_VEXA_TESTS PATH...

A REV is built once per commit and build options into a cache folder, in a
git worktree of the current build's source that is removed afterwards. Both
builds then run in rounds, one run of each per snapshot and option set a
round, alternating which goes first, until every phase's ratio is known to
within the noise band or the time budget is spent. Both result files carry
`sample_rounds`, and the rounds are also analysed paired: the ratio of the
two builds' medians within each round, then an interval over rounds. The
report is compare's, followed by the builds, the paired rounds and the
outliers.
"""

import argparse
import dataclasses
import datetime
import hashlib
import html
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
from scipy import stats

import atomic_file
import callgrind
import compare

SIDES = ("base", "new")

# A sample or round this many scaled MADs from its fellows is an outlier, as
# a time-slicing step makes one; it must also be beyond the noise band, since
# timings printed to a microsecond tie often and leave a MAD of zero.
OUTLIER_MADS = 3.0
# The MAD of a normal distribution is this fraction of its deviation.
MAD_SCALE = 1.4826
# Outliers a report lists at most: a long run of a phase with two speeds
# has hundreds.
LISTED_OUTLIERS = 40
# The resolution of the timings vexa-tests prints.
PRINT_STEP_MS = 0.001

# Rounds run by default before the interval decides; the signed-rank test
# needs 6 paired rounds to reach p < 0.05 at all.
DEFAULT_ROUNDS = 6
DEFAULT_BUDGET_SECONDS = 600.0
# Parallel compile jobs of a cached build: the machine is shared.
DEFAULT_BUILD_JOBS = 3

# The cache options that change what a build of a commit is.
BUILD_OPTION_NAMES = ("CMAKE_BUILD_TYPE", "VEXA_MIMALLOC", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS",
                      "CMAKE_CXX_FLAGS_DEBUG", "CMAKE_CXX_FLAGS_RELEASE",
                      "CMAKE_CXX_FLAGS_RELWITHDEBINFO", "CMAKE_CXX_FLAGS_MINSIZEREL")

# The function vexa-tests times (the scheduling run of measure_phase); under
# callgrind collection is on only inside it.
TIMED_FUNCTION = "vexa::*PhaseScheduler::run()"


# --- Builds -----------------------------------------------------------------

@dataclasses.dataclass
class Build:
    """One side of an A/B run: the binary and what is known of where it came from."""

    binary: str
    origin: str          # how it was found, for the report
    version: str
    commit: str | None
    dirty: bool | None
    build_type: str | None = None
    allocator: str | None = None
    flags: str = "unknown"


# "vexa-tests 0.1.0 (commit 1a2b3c4d5e6f, dirty)", "(commit 1a2b3c4d5e6f)" for a clean
# tree, "(commit unknown)" for a build outside a checkout; older builds print
# the version alone.
VERSION_LINE = re.compile(
    r"vexa-tests (\S+)(?: \(commit (?:unknown|([0-9a-f]{7,40})(, dirty)?)\))?")


def parse_version(text):
    """(version, commit, dirty) from `vexa-tests --version`; unknowns are "unknown", None, None."""
    lines = text.strip().splitlines()
    found = VERSION_LINE.fullmatch(lines[0].strip()) if lines else None
    if not found:
        return "unknown", None, None
    version, commit, dirty = found.groups()
    return version, commit, (dirty is not None) if commit else None


def tests_version(binary):
    """(version, commit, dirty) a vexa-tests build reports about itself."""
    try:
        run = subprocess.run([binary, "--version"], capture_output=True, text=True, check=False)
    except OSError:
        return "unknown", None, None
    return parse_version(run.stdout) if run.returncode == 0 else ("unknown", None, None)


def read_cmake_cache(path):
    """The entries of a CMakeCache.txt: name -> value (types dropped)."""
    entries = {}
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise compare.InputError(f"cannot read {path}: {error}") from error
    for line in text.splitlines():
        if not line or line.startswith(("#", "//")):
            continue
        found = re.match(r"^([^:=]+)(?::[A-Z]+)?=(.*)$", line)
        if found:
            entries[found.group(1)] = found.group(2)
    return entries


def build_options(cache):
    """The build options of a configured build, in BUILD_OPTION_NAMES order (absent ones left out)."""
    return {name: cache[name] for name in BUILD_OPTION_NAMES if name in cache}


def options_flags(options):
    """The compiler flags of the build type, as a result file's header shows them."""
    kind = options.get("CMAKE_BUILD_TYPE", "")
    flags = f"{options.get('CMAKE_CXX_FLAGS', '')} {options.get(f'CMAKE_CXX_FLAGS_{kind.upper()}', '')}"
    return flags.strip()


def options_allocator(options):
    """"mimalloc" or "system" as VEXA_MIMALLOC says; None when it is not set."""
    value = options.get("VEXA_MIMALLOC")
    if value is None:
        return None
    return "mimalloc" if value.upper() in ("ON", "1", "TRUE", "YES", "Y") else "system"


@dataclasses.dataclass
class CurrentBuild:
    """The configured build this script was copied into."""

    folder: Path
    source: Path
    options: dict


def find_current_build(start=None):
    """The build folder holding this script (the nearest with a CMakeCache.txt), or None."""
    here = Path(start or Path(__file__).resolve().parent)
    for folder in (here, *here.parents):
        cache = folder / "CMakeCache.txt"
        if cache.is_file():
            entries = read_cmake_cache(cache)
            return CurrentBuild(folder, Path(entries.get("CMAKE_HOME_DIRECTORY", "")),
                                build_options(entries))
    return None


def built_tests_binary(build_folder):
    """The vexa-tests executable of a build folder, or None."""
    for candidate in sorted(Path(build_folder).rglob("vexa-tests")):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


def cache_root():
    """Where built commits are kept: $XDG_CACHE_HOME/vexa-bench/builds (~/.cache by default)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vexa-bench" / "builds"


def build_key(commit, options):
    """The cache folder name of a commit built with `options`."""
    digest = hashlib.sha256(json.dumps(options, sort_keys=True).encode()).hexdigest()
    return f"{commit}-{digest[:16]}"


def git(source, *arguments):
    """Runs git in `source`; its standard output, or InputError with git's own words."""
    try:
        run = subprocess.run(["git", "-C", str(source), *arguments], capture_output=True,
                             text=True, check=False)
    except OSError as error:
        raise compare.InputError(f"cannot run git: {error}") from error
    if run.returncode != 0:
        raise compare.InputError(f"git {' '.join(arguments)} in {source}: "
                                 f"{run.stderr.strip() or f'exit status {run.returncode}'}")
    return run.stdout.strip()


def resolve_commit(source, revision):
    """The full commit `revision` names in the repository at `source`."""
    return git(source, "rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")


def build_commands(source, folder, options, jobs):
    """The configure and build commands of vexa-tests from `source` into `folder`."""
    configure = ["cmake", "-S", str(source), "-B", str(folder), "-G", "Ninja"]
    configure += [f"-D{name}={value}" for name, value in options.items()]
    return [configure, ["cmake", "--build", str(folder), "--target", "vexa-tests", "-j", str(jobs)]]


def run_logged(command, log):
    """Runs a build command with its output appended to the open `log`; whether it succeeded."""
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    try:
        return subprocess.run(command, stdout=log, stderr=subprocess.STDOUT,
                              check=False).returncode == 0
    except OSError as error:
        log.write(f"cannot run {command[0]}: {error}\n")
        return False


@dataclasses.dataclass
class Builder:
    """Builds commits of `source` with `options` into the cache; `run` runs one build command."""

    source: Path
    options: dict
    root: Path = dataclasses.field(default_factory=cache_root)
    jobs: int = DEFAULT_BUILD_JOBS
    run: object = run_logged
    built: list = dataclasses.field(default_factory=list)  # commits this builder compiled

    def binary(self, revision):
        """(vexa-tests of `revision`, its full commit), built unless already in the cache."""
        commit = resolve_commit(self.source, revision)
        final = self.root / build_key(commit, self.options)
        binary = final / "vexa-tests"
        if binary.is_file():
            return binary, commit
        self.root.mkdir(parents=True, exist_ok=True)
        log_path = self.root / f"{build_key(commit, self.options)}.log"
        work = Path(tempfile.mkdtemp(prefix=f"{commit[:12]}-", dir=self.root))
        try:
            self.compile(commit, work, log_path)
            # Renamed into place whole, so that a reader never sees half a build
            # and two builds of one commit at once leave one.
            try:
                os.rename(work / "keep", final)
            except OSError:
                if not binary.is_file():
                    raise
        finally:
            self.remove_worktree(work / "source")
            shutil.rmtree(work, ignore_errors=True)
        self.built.append(commit)
        return binary, commit

    def compile(self, commit, work, log_path):
        """Checks `commit` out into `work`, builds vexa-tests and keeps it in `work`/keep."""
        git(self.source, "worktree", "add", "--detach", str(work / "source"), commit)
        with open(log_path, "w", encoding="utf-8") as log:
            for command in build_commands(work / "source", work / "build", self.options,
                                          self.jobs):
                if not self.run(command, log):
                    raise compare.InputError(f"building {commit} failed; see {log_path}")
        built = built_tests_binary(work / "build")
        if built is None:
            raise compare.InputError(f"building {commit} made no vexa-tests; see {log_path}")
        (work / "keep").mkdir()
        shutil.copy2(built, work / "keep" / "vexa-tests")
        description = {"commit": commit, "options": self.options,
                       "built": datetime.datetime.now(datetime.timezone.utc)
                       .isoformat(timespec="seconds")}
        (work / "keep" / "build.json").write_text(json.dumps(description, indent=1) + "\n")

    def remove_worktree(self, folder):
        """Removes the worktree at `folder` and git's note of it, if it was made."""
        if folder.exists():
            subprocess.run(["git", "-C", str(self.source), "worktree", "remove", "--force",
                            str(folder)], capture_output=True, check=False)
        subprocess.run(["git", "-C", str(self.source), "worktree", "prune"], capture_output=True,
                       check=False)


def options_build(build, options):
    """`build` with the build type, allocator and flags of `options`."""
    build.build_type = options.get("CMAKE_BUILD_TYPE") or None
    build.allocator = options_allocator(options)
    build.flags = options_flags(options)
    return build


def revision_build(builder, revision):
    """The Build of a commit, built (or found) in the cache."""
    binary, commit = builder.binary(revision)
    version, _, _ = tests_version(str(binary))
    return options_build(Build(str(binary), f"{revision} built in {binary.parent}", version,
                               commit, False), builder.options)


def binary_build(binary, origin):
    """The Build of a vexa-tests binary as given: what it says of itself."""
    version, commit, dirty = tests_version(binary)
    return Build(binary, origin, version, commit, dirty)


NEEDS_BUILDS = "needs --base REV, or OLD_VEXA_TESTS NEW_VEXA_TESTS before the snapshots"


def check_arguments(parser, args):
    """Usage errors of the command line that argparse cannot see: which builds are named."""
    if args.base is None and args.new_build is not None:
        parser.error("--new goes with --base")
    if args.base is None and len(args.paths) < 3:
        parser.error(NEEDS_BUILDS)


def choose_builds(args, current=None, builder=None):
    """(base, new) Builds from the command line: the old two binaries, or --base and --new."""
    if args.base is None:
        if args.new_build is not None:
            raise compare.InputError("--new goes with --base")
        if len(args.paths) < 3:
            raise compare.InputError(f"ab {NEEDS_BUILDS}")
        old, new, *args.paths = args.paths
        return binary_build(old, "as given"), binary_build(new, "as given")
    current = current or find_current_build()
    if current is None:
        raise compare.InputError("--base needs the build folder of this checkout: run ab "
                                 "through that build's vexa-bench")
    builder = builder or Builder(current.source, current.options, jobs=args.build_jobs)
    base = revision_build(builder, args.base)
    given = args.new_build
    if given is None:
        binary = built_tests_binary(current.folder / "src" / "driver") or \
            built_tests_binary(current.folder)
        if binary is None:
            raise compare.InputError(f"no vexa-tests in {current.folder}: build it first")
        new = options_build(binary_build(str(binary), f"the current build {current.folder}"),
                            current.options)
    elif os.path.isfile(given):
        new = binary_build(given, "as given")
    else:
        new = revision_build(builder, given)
    return base, new


def build_text(build):
    """The commit and dirty flag of a build as a report shows them."""
    if build.commit is None:
        return "commit unknown"
    return f"commit {build.commit}" + (", dirty" if build.dirty else "")


# --- Running vexa-tests -------------------------------------------------------

def find_snapshots(paths):
    """Files as given, and every *.json below each folder, sorted."""
    found = []
    for path in paths:
        if os.path.isdir(path):
            found += sorted(str(p) for p in Path(path).rglob("*.json") if p.is_file())
        elif os.path.isfile(path):
            found.append(path)
        else:
            raise compare.InputError(f"{path}: no such file or folder")
    if not found:
        raise compare.InputError("no snapshots found in " + " ".join(paths))
    return found


# The report-line fields that make up a phase's result, each with the
# conversion of its text to the result file's value.
RESULT_FIELDS = {
    "transfers": int,
    "destinations": int,
    "initial_horizon_cycles": int,
    "horizon_cycles": int,
    "endpoint_lower_bound_cycles": int,
    "lower_bound_gap_cycles": int,
    "neighborhood_improvements": int,
    "row_words": int,
    "maximum_row_words": int,
    "reused": lambda text: text == "true",
    "row_fingerprint": str,
    "invariants": str,
}


def camel_case(name):
    """initial_horizon_cycles -> initialHorizonCycles, as vexa-tests names its fields."""
    first, *rest = name.split("_")
    return first + "".join(word.capitalize() for word in rest)


def parse_report(stdout):
    """The phase report lines of a vexa-tests run.

    Returns per phase {"phase", "result", "schedule_codegen_ms", "validation_ms"}
    with the run's medians; header, totalMs and tile dump lines are skipped.
    """
    phases = []
    for line in stdout.splitlines():
        fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
        if "phase" not in fields or "rowFingerprint" not in fields:
            continue
        try:
            phases.append({
                "phase": int(fields["phase"]),
                "result": {name: convert(fields[camel_case(name)])
                           for name, convert in RESULT_FIELDS.items()},
                "schedule_codegen_ms": float(fields["scheduleCodegenMedianMs"]),
                "validation_ms": float(fields["validationMedianMs"]),
            })
        except (KeyError, ValueError) as error:
            raise compare.InputError(
                f"unexpected vexa-tests report line ({error}): {line}") from error
    return phases


def tests_command(binary, snapshot, options, phases, warmup, iterations):
    """The vexa-tests command line of one run."""
    command = [binary, snapshot]
    for phase in phases:
        command += ["--phase", str(phase)]
    return command + ["--warmup", str(warmup), "--iterations", str(iterations), *options.split()]


def run_tests(binary, snapshot, options, phases, args):
    """One vexa-tests run of `phases` (all selected when empty): (report phases, None) or (None, error)."""
    command = tests_command(binary, snapshot, options, phases, args.warmup, args.iterations)
    try:
        run = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise compare.InputError(f"cannot run {binary}: {error}") from error
    if run.returncode != 0:
        return None, run.stderr.strip() or f"exit status {run.returncode}"
    return parse_report(run.stdout), None


# --- Rounds -------------------------------------------------------------------

@dataclasses.dataclass
class Plan:
    """When the rounds stop.

    `rounds` are always run; with a `budget` (seconds) more follow while a
    phase's paired interval is wider than the noise band and the next round
    is expected to end within the budget.
    """

    rounds: int
    budget: float | None
    threshold: float
    alpha: float


@dataclasses.dataclass
class Measured:
    """What the rounds gathered: per side {(snapshot, options): {phase: entry} or error text}."""

    sides: dict
    rounds: int
    stop: str  # why the rounds stopped, for the report
    elapsed: float


def new_entry(report):
    """A phase's gathered samples, starting from the result of its first run."""
    return {"result": report["result"], "schedule_codegen_ms": [], "validation_ms": [],
            "sample_rounds": []}


def record_run(so_far, reports, round_number):
    """Adds one run's report phases, taken in round `round_number` (from 1), to a unit's entries."""
    for report in reports:
        entry = so_far.setdefault(report["phase"], new_entry(report))
        entry["schedule_codegen_ms"].append(report["schedule_codegen_ms"])
        entry["validation_ms"].append(report["validation_ms"])
        entry["sample_rounds"].append(round_number)


def paired_units(sides):
    """{(snapshot, options): [phase...]} of the phases measured on both sides."""
    pairs = {}
    for unit, base in sides["base"].items():
        new = sides["new"].get(unit)
        if isinstance(base, str) or not isinstance(new, dict):
            continue
        pairs[unit] = sorted(base.keys() & new.keys())
    return pairs


def rounds_for_alpha(alpha):
    """Paired rounds the two-sided exact signed-rank test needs to reach p < alpha."""
    return max(2, math.floor(math.log2(2 / alpha)) + 1)


def wide_phases(sides, plan):
    """{unit: [phase...]} whose paired interval is not yet narrower than the noise band."""
    wide = {}
    needed = rounds_for_alpha(plan.alpha)
    for unit, phases in paired_units(sides).items():
        for phase in phases:
            paired = paired_phase(sides["base"][unit][phase], sides["new"][unit][phase], plan)
            if paired.rounds < needed or paired.low is None or \
                    paired.high / paired.low >= 1 + plan.threshold:
                wide.setdefault(unit, []).append(phase)
    return wide


def run_rounds(units, plan, measure, clock=time.monotonic):
    """Runs both builds round after round; returns Measured.

    `measure(side, snapshot, options, phases)` runs one build once and gives
    (report phases, None) or (None, error text); empty `phases` is every
    selected phase. Within a round each unit runs both builds back to back,
    the first build alternating from round to round, so that a drift of the
    machine falls on both alike. A build that failed on a unit is not run on
    it again.
    """
    sides = {side: {} for side in SIDES}
    started = clock()
    last_pair = {}  # unit -> seconds its last pair of runs took
    done, stop = 0, f"{plan.rounds} rounds as asked"
    while True:
        selection = None  # every unit, every selected phase
        if done >= plan.rounds:
            if plan.budget is None:
                break
            selection = wide_phases(sides, plan)
            if not selection:
                stop = (f"every phase's interval is narrower than the noise band after "
                        f"{done} rounds")
                break
            expected = sum(last_pair.get(unit, 0.0) for unit in selection)
            if clock() - started + expected > plan.budget:
                stop = (f"the budget of {duration_text(plan.budget)} is spent after {done} "
                        f"rounds; {sum(map(len, selection.values()))} phases are still wider "
                        "than the noise band")
                break
        order = SIDES if done % 2 == 0 else SIDES[::-1]
        for unit in dict.fromkeys(units) if selection is not None else units:
            if selection is not None and unit not in selection:
                continue
            phases = [] if selection is None else selection[unit]
            pair_started = clock()
            for side in order:
                so_far = sides[side].setdefault(unit, {})
                if isinstance(so_far, str):
                    continue
                reports, error = measure(side, unit[0], unit[1], phases)
                if error is not None:
                    sides[side][unit] = error
                    continue
                # Rounds count from 1, as result files number them.
                record_run(so_far, reports, done + 1)
            last_pair[unit] = clock() - pair_started
        done += 1
    return Measured(sides, done, stop, clock() - started)


def duration_text(seconds):
    """90 -> "1m30s", 600 -> "10m", 45 -> "45s"."""
    minutes, rest = divmod(round(seconds), 60)
    if not minutes:
        return f"{rest}s"
    return f"{minutes}m{rest}s" if rest else f"{minutes}m"


def parse_duration(text):
    """Parses --budget: "90s", "10m", "1h", "1m30s" or plain seconds."""
    found = re.fullmatch(r"\s*(?:(\d+(?:\.\d*)?)h)?\s*(?:(\d+(?:\.\d*)?)m)?\s*(?:(\d+(?:\.\d*)?)s?)?\s*",
                         text)
    if not found or not any(found.groups()):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a duration (e.g. 90s, 10m, 1h)")
    hours, minutes, seconds = (float(g or 0) for g in found.groups())
    total = hours * 3600 + minutes * 60 + seconds
    if total <= 0:
        raise argparse.ArgumentTypeError("must be more than 0 seconds")
    return total


# --- Paired analysis ------------------------------------------------------------

@dataclasses.dataclass
class Paired:
    """One phase's rounds paired: the ratio new/base of the medians within each round.

    `ratio` is the median of the round ratios, `low` and `high` its bootstrap
    interval over rounds, `p_value` the two-sided signed-rank test of the
    log ratios against 0.
    """

    rounds: int
    ratios: dict            # round -> ratio
    ratio: float | None = None
    low: float | None = None
    high: float | None = None
    p_value: float | None = None
    verdict: str = "n/a"


def round_medians(entry):
    """{round: median schedule+codegen ms} of a phase's samples on one side."""
    by_round = {}
    for value, index in zip(entry["schedule_codegen_ms"], entry["sample_rounds"]):
        by_round.setdefault(index, []).append(value)
    return {index: float(np.median(values)) for index, values in by_round.items()}


def median_interval(logs):
    """The percentile bootstrap interval of the median of `logs` (over rounds)."""
    rng = np.random.default_rng(compare.BOOTSTRAP_SEED)
    picks = rng.integers(len(logs), size=(compare.BOOTSTRAP_RESAMPLES, len(logs)))
    medians = np.median(logs[picks], axis=1)
    tail = (1 - compare.CONFIDENCE) / 2 * 100
    return np.percentile(medians, [tail, 100 - tail])


def signed_rank_p(logs):
    """Two-sided p of the signed-rank test that the log ratios centre on 0; 1 when all are 0."""
    if not np.any(logs):
        return 1.0
    # With zeros or ties scipy says it falls back to the normal approximation;
    # that is the answer wanted, without the warning on standard error.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return float(stats.wilcoxon(logs).pvalue)
        except ValueError:
            return 1.0


def paired_phase(base_entry, new_entry, plan):
    """The Paired analysis of one phase's two entries."""
    base, new = round_medians(base_entry), round_medians(new_entry)
    ratios = {index: new[index] / base[index]
              for index in sorted(base.keys() & new.keys()) if base[index] > 0 and new[index] > 0}
    paired = Paired(len(ratios), ratios)
    if not ratios:
        return paired
    logs = np.log(np.fromiter(ratios.values(), float))
    paired.ratio = float(np.exp(np.median(logs)))
    paired.p_value = signed_rank_p(logs)
    if len(logs) >= 2:
        low, high = np.exp(median_interval(logs))
        paired.low, paired.high = float(low), float(high)
    else:
        paired.low = paired.high = paired.ratio
    paired.verdict = compare.speed_verdict(paired.p_value, paired.low, paired.high, plan.alpha,
                                           plan.threshold)
    return paired


@dataclasses.dataclass
class Outlier:
    """A sample or a round far from its fellows."""

    where: str   # "snapshot phase options side round r", or "round r"
    value: float
    typical: float
    why: str


def far(values, floor):
    """Indices of values beyond OUTLIER_MADS scaled MADs of their median and beyond `floor`."""
    values = np.asarray(values, float)
    if len(values) < 3:
        return []
    centre = np.median(values)
    deviation = np.abs(values - centre)
    spread = MAD_SCALE * np.median(deviation)
    return [int(i) for i in np.flatnonzero((deviation > OUTLIER_MADS * spread) &
                                           (deviation > floor))]


def log_floor(threshold, median_ms=None):
    """The least log distance an outlier needs: the noise band, and for timings 3 print steps.

    vexa-tests prints timings to the microsecond, a step of several percent
    on the shortest phases.
    """
    floor = math.log1p(threshold)
    if median_ms:
        floor = max(floor, math.log1p(3 * PRINT_STEP_MS / median_ms))
    return floor


def find_outliers(sides, plan):
    """Samples far from their phase's others on one side, and rounds far from the rest.

    On log timings, so that "far" is relative. A round is judged by the
    geometric mean over phases of its paired ratios.
    """
    outliers = []
    round_logs = {}
    for unit, phases in sorted(paired_units(sides).items()):
        snapshot, options = unit
        for phase in phases:
            for side in SIDES:
                entry = sides[side][unit][phase]
                logs = np.log(np.maximum(entry["schedule_codegen_ms"], PRINT_STEP_MS))
                typical = float(np.median(entry["schedule_codegen_ms"]))
                for i in far(logs, log_floor(plan.threshold, typical)):
                    outliers.append(Outlier(
                        f"{snapshot} phase {phase} {compare.options_text(options)} {side} "
                        f"round {entry['sample_rounds'][i]}",
                        entry["schedule_codegen_ms"][i], typical,
                        f"sample beyond {OUTLIER_MADS:g} MADs of the phase's {side} samples"))
            paired = paired_phase(sides["base"][unit][phase], sides["new"][unit][phase], plan)
            for index, ratio in paired.ratios.items():
                round_logs.setdefault(index, []).append(math.log(ratio))
    indices = sorted(round_logs)
    means = [float(np.mean(round_logs[i])) for i in indices]
    for i in far(means, log_floor(plan.threshold)):
        outliers.append(Outlier(f"round {indices[i]}", math.exp(means[i]),
                                math.exp(float(np.median(means))),
                                f"round ratio beyond {OUTLIER_MADS:g} MADs of the other rounds'"))
    return outliers


# --- Counting instructions ------------------------------------------------------

def callgrind_run(binary, snapshot, options, phase, toggled):
    """Instructions of one timed run of `phase` under callgrind: (count, None) or (None, error).

    With `toggled` only the timed function is counted, else the whole process.
    """
    command = tests_command(binary, snapshot, options, [phase], 0, 1)
    try:
        count, failed = callgrind.run(command, TIMED_FUNCTION if toggled else None)
    except OSError as error:
        raise compare.InputError(f"cannot run valgrind: {error} (tools/install-deps.sh "
                                 "installs it)") from error
    if failed is not None:
        return None, failed.stderr.strip().splitlines()[-1:] or f"exit status {failed.returncode}"
    return count, None


@dataclasses.dataclass
class Counted:
    """Instructions per run of each phase of one build, and what they cover."""

    counts: dict   # (unit, phase) -> instructions
    whole_run: bool  # the timed function was not found: the whole process was counted


def count_instructions(build, units):
    """Counts one run of every phase in `units` ({unit: [phase...]}) of `build` under callgrind.

    Collection is limited to the timed function; a build without it as a
    function of its own (inlined) counts nothing there, and is then counted
    whole, which the report says.
    """
    counts, whole_run = {}, False
    for unit, phases in units.items():
        snapshot, options = unit
        for phase in phases:
            count, error = callgrind_run(build.binary, snapshot, options, phase, not whole_run)
            if error is None and count == 0 and not whole_run:
                whole_run = True
                count, error = callgrind_run(build.binary, snapshot, options, phase, False)
            if error is not None:
                raise compare.InputError(f"callgrind run of {build.binary} on {snapshot} "
                                         f"phase {phase}: {error}")
            counts[unit, phase] = count
    return Counted(counts, whole_run)


# --- Result files ---------------------------------------------------------------

def file_digest(path):
    """sha256 of a file in hex, None when it cannot be read."""
    try:
        with open(path, "rb") as file:
            return hashlib.file_digest(file, "sha256").hexdigest()
    except OSError:
        return None


def file_size(path):
    """Size of a file in bytes, 0 when it cannot be read."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def cpu_name():
    """The processor's model name, as Linux reports it."""
    try:
        for line in Path("/proc/cpuinfo").read_text(encoding="utf-8").splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def parse_shard(text):
    """(K, N) of "K/N" with 1 <= K <= N, both plain decimal, as vexa-bench run reads --shard."""
    index, slash, count = text.partition("/")
    if not (slash and index.isascii() and index.isdigit() and count.isascii() and
            count.isdigit() and 1 <= int(index) <= int(count)):
        raise argparse.ArgumentTypeError(f"{text} is not K/N with 1 <= K <= N")
    return int(index), int(count)


def assign_shards(items, count):
    """The shard (1-based, of `count`) of every (snapshot, options, size) item, in order.

    vexa-bench run's rule, so that both split a corpus alike: largest file
    first, each to the shard with the fewest bytes so far (the lowest index on
    a tie); equal sizes in the byte order of the path, then of the options.
    """
    order = sorted(range(len(items)), key=lambda i: (-items[i][2], os.fsencode(items[i][0]),
                                                     items[i][1].encode("utf-8", "surrogateescape"),
                                                     i))
    totals = [0] * max(count, 1)
    shards = [0] * len(items)
    for i in order:
        lightest = totals.index(min(totals))
        totals[lightest] += items[i][2]
        shards[i] = lightest + 1
    return shards


def shard_units(units, shard):
    """The units of `shard` ((K, N), or None for all) under vexa-bench run's balanced rule."""
    if shard is None:
        return units
    index, count = shard
    shards = assign_shards([(snapshot, options, file_size(snapshot))
                            for snapshot, options in units], count)
    return [unit for unit, k in zip(units, shards) if k == index]


def shard_member(shard):
    """The header's `shard` of (K, N), or None for the whole corpus."""
    return None if shard is None else {"index": shard[0], "count": shard[1]}


def ab_records(build, measured, side, args, snapshots, option_sets, load_start, counted=None):
    """The result file records of one side (`side` of `measured`) of an A/B run."""
    digests = {path: file_digest(path) for path in snapshots}
    header = {
        "record": "header", "schema": 1, "tool": "vexa-bench", "version": build.version,
        "commit": build.commit, "dirty": build.dirty, "compiler": "unknown",
        "flags": build.flags,
        # A binary given as a file says nothing of its build type or allocator.
        **{name: value for name, value in (("build_type", build.build_type),
                                           ("allocator", build.allocator)) if value is not None},
        "machine": {"cpu": cpu_name(), "cores": os.cpu_count() or 1},
        "load_start": [round(load, 2) for load in load_start],
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "command": args.command_line, "jobs": 1, "concurrent": False,
        "warmup": args.warmup, "iterations": args.iterations, "option_sets": option_sets,
        "phases": args.phase,
        "shard": shard_member(getattr(args, "shard", None)),
        "rounds": measured.rounds,
        "counter": None if counted is None else "callgrind", "reference": None,
        "snapshots": [{"path": p, "size": file_size(p), "sha256": digests[p]} for p in snapshots],
    }
    records = [header]
    # A snapshot named twice was measured into one entry: one record holds it.
    for snapshot in dict.fromkeys(snapshots):
        for options in option_sets:
            outcome = measured.sides[side].get((snapshot, options), {})
            if isinstance(outcome, str):
                records.append({"record": "failure", "snapshot": snapshot,
                                "sha256": digests[snapshot], "phase": None, "options": options,
                                "error": outcome})
                continue
            for phase, entry in outcome.items():
                record = {"record": "phase", "snapshot": snapshot, "sha256": digests[snapshot],
                          "phase": phase, "options": options, "result": entry["result"],
                          "samples": {"schedule_codegen_ms": entry["schedule_codegen_ms"],
                                      "validation_ms": entry["validation_ms"]},
                          "sample_rounds": entry["sample_rounds"]}
                if counted is not None and ((snapshot, options), phase) in counted.counts:
                    # callgrind counts exactly: the one counted run's instructions
                    # are every timed run's of this build.
                    record["instructions"] = ([counted.counts[(snapshot, options), phase]] *
                                              len(entry["schedule_codegen_ms"]))
                records.append(record)
    kinds = [r["record"] for r in records]
    records.append({"record": "summary", "records": kinds.count("phase"),
                    "failures": kinds.count("failure"),
                    "load_end": [round(load, 2) for load in os.getloadavg()],
                    "elapsed_seconds": round(measured.elapsed, 3), "complete": True})
    return records


def write_records(path, records):
    """Writes records as JSON Lines, the whole file or none of it."""
    atomic_file.write_file_atomically(path, "".join(json.dumps(r) + "\n" for r in records))


# --- Report ---------------------------------------------------------------------

def builds_section(builds, measured, plan, counted):
    """Where each build came from, its commit, and how the rounds went."""
    lines = [f"{side}: {build.binary} ({build.origin}), version {build.version}, "
             f"{build_text(build)}" for side, build in zip(SIDES, builds)]
    lines += [f"{side} was built from a tree with uncommitted changes" for side, build in
              zip(SIDES, builds) if build.dirty]
    budget = "none" if plan.budget is None else duration_text(plan.budget)
    lines.append(f"rounds: {measured.rounds} in {measured.elapsed:.1f}s (at least {plan.rounds}, "
                 f"budget {budget}); stopped: {measured.stop}")
    for side, count in zip(SIDES, counted or ()):
        scope = ("the whole run (the timed function is not a function of its own in this build)"
                 if count.whole_run else "the timed run only")
        lines.append(f"instructions of {side}: one run per phase under callgrind, counting "
                     f"{scope}")
    return compare.Section("A/B builds", lines)


def paired_results(measured, plan):
    """[(snapshot, options, phase, Paired)] of every phase measured on both sides, sorted."""
    return [(unit[0], unit[1], phase, paired_phase(measured.sides["base"][unit][phase],
                                                   measured.sides["new"][unit][phase], plan))
            for unit, phases in sorted(paired_units(measured.sides).items()) for phase in phases]


def instructions_quotient(counted, unit, phase):
    """Instructions per run new/base of a phase, None when not counted (or none in base)."""
    if not counted or any((unit, phase) not in c.counts for c in counted):
        return None
    base, new = (c.counts[unit, phase] for c in counted)
    return new / base if base else None


def instructions_ratio(counted, unit, phase):
    """Instructions per run new/base of a phase as the report shows it, "-" when not counted."""
    quotient = instructions_quotient(counted, unit, phase)
    return "-" if quotient is None else compare.number(quotient, 4)


def paired_section(results, plan, counted=None):
    """Per phase the paired-by-round ratio, its interval over rounds, p, verdict and instructions."""
    style = {"slower": "bad", "faster": "good"}
    needed = rounds_for_alpha(plan.alpha)
    rows = []
    for snapshot, options, phase, p in results:
        wide = p.low is not None and p.high / p.low >= 1 + plan.threshold
        note = "; ".join(n for n, on in (("too few rounds", p.rounds < needed),
                                        ("interval wider than the band", wide)) if on)
        rows.append([snapshot, str(phase), compare.options_text(options), str(p.rounds),
                     compare.number(p.ratio),
                     "-" if p.low is None else
                     f"[{compare.number(p.low)}, {compare.number(p.high)}]",
                     "-" if p.p_value is None else f"{p.p_value:.3g}",
                     (p.verdict, style.get(p.verdict, "")),
                     instructions_ratio(counted, (snapshot, options), phase),
                     (note, "warn") if note else ""])
    verdicts = [p.verdict for *_, p in results]
    lines = [f"median over rounds of the ratio new/base of the two builds' medians within a "
             f"round, {compare.CONFIDENCE:.0%} bootstrap interval over rounds, two-sided "
             f"signed-rank test; {verdicts.count('faster')} faster, "
             f"{verdicts.count('slower')} slower, {verdicts.count('no change')} no change",
             f"a phase changes when p < {plan.alpha:g} and its whole interval lies outside "
             f"[{1 / (1 + plan.threshold):.3f}, {1 + plan.threshold:.3f}]; the test needs "
             f"{needed} rounds to reach p < {plan.alpha:g}"]
    headers = ["snapshot", "phase", "options", "rounds", "ratio", "95% CI", "p", "verdict",
               "instructions new/base", "note"]
    return compare.Section("Paired by round", lines, headers, rows, "lrlrrrrlrl")


def outliers_section(outliers):
    """The outlying samples and rounds, listed rather than averaged away (the farthest at most)."""
    if not outliers:
        return compare.Section("Outliers", ["none"])
    lines = [f"{len(outliers)} samples or rounds far from their fellows; they are kept in every "
             "median and interval above"]
    shown = outliers
    if len(outliers) > LISTED_OUTLIERS:
        farthest = sorted(outliers, key=lambda o: abs(math.log(o.value / o.typical)),
                          reverse=True)[:LISTED_OUTLIERS]
        kept = {id(o) for o in farthest}
        shown = [o for o in outliers if id(o) in kept]
        lines.append(f"the {LISTED_OUTLIERS} farthest from their fellows are listed")
    rows = [[o.where, compare.number(o.value), compare.number(o.typical), o.why] for o in shown]
    return compare.Section("Outliers", lines, ["where", "value", "typical", "why"], rows, "lrrl")


def html_sections(sections):
    """Sections as HTML pieces."""
    pieces = []
    for section in sections:
        pieces.append(f"<h2>{html.escape(section.title)}</h2>")
        pieces += [f"<p>{html.escape(line)}</p>" for line in section.lines]
        if section.rows:
            pieces.append(compare.html_table(section))
    return "\n".join(pieces)


def build_document(build):
    """What the JSON report says about one build."""
    return {"binary": build.binary, "origin": build.origin, "version": build.version,
            "commit": build.commit, "dirty": build.dirty}


def ab_document(comparison, builds, measured, paired, outliers, counted):
    """compare's JSON document with ab's part, and its paired verdicts in changed and gates."""
    document = compare.comparison_document(comparison)
    document["ab"] = {
        "builds": dict(zip(SIDES, map(build_document, builds))),
        "rounds": measured.rounds, "stopped": measured.stop,
        "elapsed_seconds": round(measured.elapsed, 3),
        "paired": [{"snapshot": snapshot, "phase": phase, "options": options,
                    "rounds": p.rounds, "ratio": compare.finite(p.ratio),
                    "low": compare.finite(p.low), "high": compare.finite(p.high),
                    "p_value": compare.finite(p.p_value), "verdict": p.verdict,
                    "instructions_ratio": instructions_quotient(counted, (snapshot, options),
                                                                phase)}
                   for snapshot, options, phase, p in paired],
        "outliers": [{"where": o.where, "value": o.value, "typical": o.typical, "why": o.why}
                     for o in outliers],
    }
    if "speed" not in document["changed"] and any(p.verdict == "slower" for *_, p in paired):
        document["changed"] = [answer for answer in compare.ANSWERS
                               if answer in document["changed"] or answer == "speed"]
    document["gates"] = dict(failed_gates(comparison, paired, compare.ANSWERS))
    return document


def with_sections(report, sections, form):
    """compare's report with ab's sections after it."""
    if form == "html":
        end = report.rindex("</body>")
        return report[:end] + html_sections(sections) + "\n" + report[end:]
    if form == "md":
        return report.rstrip("\n") + "\n\n" + compare.markdown_body(sections) + "\n"
    return report + compare.sections_text(sections)


# --- The command ------------------------------------------------------------------

def plan_of(args):
    """The Plan of the command line: --rounds alone is a fixed count, else a minimum."""
    if args.budget is None and args.rounds is not None:
        return Plan(args.rounds, None, args.threshold, args.alpha)
    budget = DEFAULT_BUDGET_SECONDS if args.budget is None else args.budget
    return Plan(args.rounds or DEFAULT_ROUNDS, budget, args.threshold, args.alpha)


def run_measurer(builds, args):
    """The measure function of run_rounds over the real builds."""
    binaries = dict(zip(SIDES, (build.binary for build in builds)))

    def measure(side, snapshot, options, phases):
        return run_tests(binaries[side], snapshot, options, phases or args.phase, args)
    return measure


def run_ab(args, current=None, builder=None, measure=None, clock=time.monotonic):
    """The ab command: gets both builds, runs them in rounds, writes both files, reports."""
    builds = choose_builds(args, current, builder)
    snapshots = find_snapshots(args.paths)
    option_sets = args.options or [""]
    plan = plan_of(args)
    if args.counter == "callgrind" and shutil.which("valgrind") is None:
        raise compare.InputError("--counter callgrind needs valgrind: tools/install-deps.sh "
                                 "installs it")
    prefix = args.output or os.path.join(tempfile.mkdtemp(prefix="vexa-ab-"), "ab")
    load_start = os.getloadavg()
    # A shard's share of the corpus, both builds on it: its ratios stand alone,
    # and its files merge with the other shards' (vexa-bench merge).
    units = shard_units([(snapshot, options) for snapshot in snapshots
                         for options in option_sets], getattr(args, "shard", None))
    measured = run_rounds(units, plan, measure or run_measurer(builds, args), clock)
    counted = None
    if args.counter == "callgrind":
        pairs = paired_units(measured.sides)
        counted = [count_instructions(build, pairs) for build in builds]
    paths = {}
    for index, (side, build) in enumerate(zip(SIDES, builds)):
        paths[side] = f"{prefix}.{side}.jsonl"
        write_records(paths[side], ab_records(build, measured, side, args, snapshots, option_sets,
                                              load_start, counted and counted[index]))
    compare.warn(f"{compare.program_name('ab')}: wrote {paths['base']} and {paths['new']}")
    # Round r of both files ran side by side: their rounds are drawn together.
    comparison = compare.compare(compare.read_results(paths["base"]),
                                 compare.read_results(paths["new"]), args.alpha, args.threshold,
                                 pairing=compare.Pairing.BY_ROUND)
    paired = paired_results(measured, plan)
    outliers = find_outliers(measured.sides, plan)
    if args.format == "json":
        document = ab_document(comparison, builds, measured, paired, outliers, counted)
        compare.write_output(json.dumps(document, indent=2, allow_nan=False) + "\n")
    else:
        sections = [builds_section(builds, measured, plan, counted),
                    paired_section(paired, plan, counted), outliers_section(outliers)]
        colour = args.format == "text" and sys.stdout is not None and sys.stdout.isatty()
        compare.write_output(with_sections(compare.render(comparison, args.format, colour),
                                           sections, args.format))
    return compare.report_gates(failed_gates(comparison, paired, args.fail_on), "ab")


def failed_gates(comparison, paired, answers):
    """compare's failed gates among `answers`, the speed gate also failing on a phase the paired
    rounds judge slower (then for that change, whatever compare's own speed answer was)."""
    failed = compare.failed_gates(comparison, answers)
    if "speed" not in answers or ("speed", "changes") in failed or \
            not any(p.verdict == "slower" for *_, p in paired):
        return failed
    failed = [gate for gate in failed if gate[0] != "speed"] + [("speed", "changes")]
    return sorted(failed, key=lambda gate: compare.ANSWERS.index(gate[0]))


def add_parser(commands, shared):
    """Adds the ab command to vexa-bench's comparison commands; `shared` has the options of both."""
    ab = commands.add_parser(
        "ab", parents=[shared], help="run two vexa-tests builds alternately and compare them",
        usage="vexa-bench ab [--base REV [--new REV|BINARY] | OLD_VEXA_TESTS NEW_VEXA_TESTS] "
              "PATH... [options]",
        epilog=compare.GATES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs both builds alternately in rounds, writes both result files, and "
                    "prints their comparison. With --base REV that commit is built (once per "
                    "commit and build options, cached under $XDG_CACHE_HOME/vexa-bench/builds) "
                    "with the options of this build; --new defaults to this build's vexa-tests.")
    ab.add_argument("paths", metavar="PATH", nargs="+",
                    help="snapshots, or folders searched for *.json; without --base the first "
                         "two are OLD_VEXA_TESTS and NEW_VEXA_TESTS")
    ab.add_argument("--base", metavar="REV", help="build this commit as the base")
    ab.add_argument("--new", dest="new_build", metavar="REV|BINARY",
                    help="the new build: a commit to build, or a vexa-tests binary (default "
                         "this build's vexa-tests)")
    ab.add_argument("--rounds", type=compare.positive_int, default=None,
                    help=f"alone: exactly this many rounds; with --budget: at least this many "
                         f"(default at least {DEFAULT_ROUNDS}, then more until every phase's "
                         "interval is narrower than the noise band)")
    ab.add_argument("--budget", type=parse_duration, default=None, metavar="TIME",
                    help="time for the rounds, e.g. 90s, 10m (default "
                         f"{duration_text(DEFAULT_BUDGET_SECONDS)} unless --rounds is given alone)")
    ab.add_argument("--iterations", type=compare.positive_int, default=3,
                    help="vexa-tests --iterations (default 3)")
    ab.add_argument("--warmup", type=compare.non_negative(int), default=1,
                    help="vexa-tests --warmup (default 1)")
    ab.add_argument("--options", action="append", default=[], metavar="OPTIONS",
                    help='an option set, e.g. --options=--select-widths; repeat for more '
                         '(default: "" alone, no options)')
    ab.add_argument("--phase", action="append", default=[], type=compare.non_negative(int),
                    metavar="ID", help="restrict to this phase; repeat for more")
    ab.add_argument("--counter", choices=("callgrind",), default=None,
                    help="also count instructions per run of each phase under valgrind's "
                         "callgrind")
    ab.add_argument("--build-jobs", type=compare.positive_int, default=DEFAULT_BUILD_JOBS,
                    metavar="N", help=f"compile jobs of a --base/--new build (default "
                                      f"{DEFAULT_BUILD_JOBS})")
    ab.add_argument("--shard", type=parse_shard, default=None, metavar="K/N",
                    help="run only shard K of N of the corpus, split as vexa-bench run splits "
                         "it; merge each side's files with vexa-bench merge")
    ab.add_argument("-o", "--output", metavar="PREFIX",
                    help="write PREFIX.base.jsonl and PREFIX.new.jsonl (default in a new "
                         "temporary folder)")
    ab.set_defaults(command_parser=ab)
    return ab
