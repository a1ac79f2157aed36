#!/usr/bin/python3
# /usr/bin/python3 rather than the first python3 on PATH: scipy, numpy,
# matplotlib and jsonschema come from Debian's packages.
"""Compares two vexa-bench result files, or two vexa-tests builds head to head.

    vexa-bench compare BASE NEW [--format text|md|html|json] [-o FILE] ...
    vexa-bench compare --baseline NAME [--baseline NAME | NEW] ...
    vexa-bench ab --base REV [--new REV|BINARY] PATH... [--budget 10m] ...
    vexa-bench ab OLD_VEXA_TESTS NEW_VEXA_TESTS PATH... [--rounds 6] ...

The report answers four questions: did the outputs change (any deterministic
result field of a phase), did the schedules get better or worse (horizon and
gap to the lower bound), did scheduling plus code generation get faster or
slower (ratio of medians of the raw timings, with a bootstrap interval over
whole rounds and a Mann-Whitney U test), and did the counted instructions
change (exact counts, no statistics).
Where both records carry the machine reference (`reference_ms`, timed just
before each timed run), it is not divided into the timings: when its median
moved between the runs by more than the noise band, speed verdicts are
withheld, since only runs taken side by side (`ab`) can then tell.
`ab` runs both builds alternately on the same snapshots, writes the two result
files and then compares them, their rounds drawn together (paired by round).

Exit status: 0, or 1 when a gate named by --fail-on fails, or 2 on a usage
error or unreadable input.
"""

import argparse
import dataclasses
import enum
import errno
import html
import io
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import jsonschema
import numpy as np
from scipy import stats

import atomic_file

if __name__ == "__main__":
    # ab.py imports this file as `compare`: the same module, not a second copy
    # with exception classes of its own.
    sys.modules.setdefault("compare", sys.modules[__name__])
import ab  # noqa: E402  (after the line above)
import history  # noqa: E402  (likewise)
import bisect_commits  # noqa: E402

SCHEMA_PATH = Path(__file__).with_name("results.schema.json")

ANSWERS = ("outputs", "quality", "speed")
# Outcomes of a phase or failure key in the outputs answer; all but the
# first and the last are changes.
OUTPUT_STATUSES = ("unchanged", "changed", "only in base", "only in new", "failed in base",
                   "failed in new", "error changed", "failed in both")
UNCHANGED_STATUSES = ("unchanged", "failed in both")

# Reports must come out the same on every run of the same files.
BOOTSTRAP_SEED = 20240501
CONFIDENCE = 0.95
# Phases drawn in the speed plot at most; beyond that the most extreme ratios.
PLOTTED_PHASES = 100
# Samples a side a phase's interval and test are taken over at most: more
# change nothing a report shows, while the bootstrap's time grows with them.
MOST_SAMPLES = 1000
# Resampled values the bootstrap holds at once for one side; beyond that it
# goes in batches, so that its memory stays bounded whatever the file holds.
BOOTSTRAP_VALUES = 1 << 20
BOOTSTRAP_RESAMPLES = 9999  # scipy's default


class InputError(Exception):
    """An unreadable or malformed input, or an unusable argument: exit status 2."""


class RefusedInput(InputError):
    """A result file that no run writes (not JSON, nested beyond reading, a repeated record).

    Printed "Error: " first, as the C++ programs print their errors.
    """


@dataclasses.dataclass
class Results:
    """One result file: its header, records by key, and what reading it noticed."""

    path: str
    header: dict
    phases: dict          # (sha256, phase, options) -> phase record
    failures: list        # failure records in file order
    summary: dict | None  # None for a run that was killed
    warnings: list


@dataclasses.dataclass
class OutputEntry:
    """How one phase (or one failed snapshot) compares between the files."""

    snapshot: str
    phase: int | None
    options: str
    status: str
    detail: str


@dataclasses.dataclass
class QualityEntry:
    """Horizon and lower-bound gap of a changed phase on both sides."""

    snapshot: str
    phase: int
    options: str
    base_horizon: int
    new_horizon: int
    base_gap: int
    new_gap: int


@dataclasses.dataclass
class Quality:
    """The schedule-quality answer."""

    entries: list               # QualityEntry per changed phase
    geometric_mean: float | None  # of horizon ratios new/base over matched phases
    better: int
    worse: int
    equal: int


class Pairing(enum.Enum):
    """How the rounds of the two files relate when the bootstrap draws them."""

    INDEPENDENT = "independent"  # two separate runs: each file's rounds drawn on their own
    BY_ROUND = "by round"        # ab: round r of both builds ran side by side, drawn together


# Why speed verdicts are withheld when the machine reference moved.
MACHINE_SPEED_CHANGED = ("the machine ran at a different speed between these runs; use "
                         "`vexa-bench ab`")
NO_TIMINGS = "no phase has schedule+codegen timings in both runs"


@dataclasses.dataclass
class SpeedEntry:
    """Schedule+codegen timing of one matched phase on both sides, compared raw."""

    snapshot: str
    phase: int
    options: str
    base_samples: int
    new_samples: int
    base_median: float | None
    new_median: float | None
    ratio: float | None
    low: float | None
    high: float | None
    p_value: float | None
    verdict: str          # faster, slower, no change, not judged, or n/a
    too_few_samples: bool
    # Whether the interval and test are over MOST_SAMPLES of a side's samples only.
    thinned: bool = False


@dataclasses.dataclass
class ReferenceCheck:
    """The machine reference's median on both sides, over the phases both carry it in."""

    base_median: float
    new_median: float
    ratio: float
    phases: int
    moved: bool  # beyond the noise band: speed verdicts are withheld


@dataclasses.dataclass
class Speed:
    """The speed answer; `reason` says why it was not judged when `judged` is false.

    `unjudged` says why no speed verdict could be given at all ("" when one
    could): not judged, no timings in common, or too few samples everywhere.
    """

    judged: bool
    reason: str
    entries: list
    geometric_mean: float | None
    low: float | None
    high: float | None
    unjudged: str = ""
    reference: ReferenceCheck | None = None
    resampling: "Resampling | None" = None


@dataclasses.dataclass
class CounterEntry:
    """Median instructions per timed run of one phase both files counted."""

    snapshot: str
    phase: int
    options: str
    base: float
    new: float
    ratio: float | None  # None when base counted none
    change: str          # more instructions, fewer instructions or unchanged


@dataclasses.dataclass
class Counters:
    """The instruction-count answer."""

    entries: list
    base_counter: str | None  # where the counts come from: perf, callgrind, or None
    new_counter: str | None
    one_side: int             # phases counted in one file only
    warnings: list


@dataclasses.dataclass
class Comparison:
    """Everything a report shows."""

    base: Results
    new: Results
    alpha: float
    threshold: float
    warnings: list
    outputs: list
    quality: Quality
    speed: Speed
    counters: Counters


# --- Reading result files -------------------------------------------------

def schema_validator():
    """A validator for one line of a result file."""
    schema = json.loads(SCHEMA_PATH.read_text(encoding="utf-8"))
    return jsonschema.Draft202012Validator(schema)


class NotJsonNumber(Exception):
    """A number JSON cannot carry (NaN, an infinity, beyond a double's range); says which."""


def refuse_constant(name):
    """json.loads' hook for NaN, Infinity and -Infinity, which Python's reader takes by default."""
    raise NotJsonNumber(f"{name} is not a JSON number")


def out_of_range(text):
    """The refusal of a number beyond a double's range, as the C++ reader refuses it."""
    shown = text if len(text) <= 40 else f"{text[:20]}... ({len(text)} characters)"
    return NotJsonNumber(f"{shown} is beyond the range of a double")


def finite_float(text):
    """A JSON fraction as a float; 1e999 is refused rather than read as infinity."""
    value = float(text)
    if not math.isfinite(value):
        raise out_of_range(text)
    return value


def finite_int(text):
    """A JSON integer, refused beyond a double's range."""
    # 310 digits are past the largest double; int() itself refuses past 4300.
    if len(text) > 310 or abs(int(text)) > sys.float_info.max:
        raise out_of_range(text)
    return int(text)


def is_milliseconds(values):
    """Whether `values` is a list of non-negative JSON numbers, checked without the schema.

    jsonschema takes seconds over millions of samples; this takes milliseconds.
    """
    if type(values) is not list:
        return False
    if not set(map(type, values)) <= {int, float}:  # bool is neither
        return False
    return bool(np.all(np.asarray(values, float) >= 0))


def is_counts(values):
    """Whether `values` is a list of non-negative JSON integers, checked without the schema."""
    if type(values) is not list or not set(map(type, values)) <= {int}:
        return False
    return all(value >= 0 for value in values)


# Lists of a phase record with one entry per schedule_codegen_ms sample.
PER_SAMPLE_COUNTS = ("sample_rounds", "instructions")


def first_invalid(validator, record):
    """The schema error best describing what is wrong with a record, or None.

    The timing lists of a phase record are checked directly when they are
    plain non-negative numbers, and only the rest of the record by the schema:
    the same verdict, without visiting every sample.
    """
    is_phase = isinstance(record, dict) and record.get("record") == "phase"
    samples = record.get("samples") if is_phase else None
    if isinstance(samples, dict):
        checked = dict(record)
        checked["samples"] = {name: [] if is_milliseconds(values) else values
                              for name, values in samples.items()}
        if "reference_ms" in record and is_milliseconds(record["reference_ms"]):
            checked["reference_ms"] = []
        for name in PER_SAMPLE_COUNTS:
            if name in record and is_counts(record[name]):
                checked[name] = []
        record = checked
    return jsonschema.exceptions.best_match(validator.iter_errors(record))


def check_per_sample(path, number, record):
    """Refuses a per-sample list of a phase record whose length is not the sample count."""
    samples = len(record["samples"]["schedule_codegen_ms"])
    for name in PER_SAMPLE_COUNTS:
        if name in record and len(record[name]) != samples:
            raise InputError(f"{path}:{number}: {name}: {len(record[name])} entries for "
                             f"{samples} schedule_codegen_ms samples")


def phase_key(record):
    """The key that matches a phase record across files."""
    return (record["sha256"], record["phase"], record["options"])


def read_results(path):
    """Reads and checks a result file.

    Every line must be a valid record, except a last line cut short by a killed
    run, which is dropped with a warning. The header comes first, the summary
    (when there is one) last.
    """
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"cannot read {path}: {error}") from error
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    validator = schema_validator()
    warnings = []
    records = []
    for number, line in enumerate(lines, 1):
        try:
            record = json.loads(line, parse_constant=refuse_constant, parse_float=finite_float,
                                parse_int=finite_int)
            invalid = first_invalid(validator, record)
        except json.JSONDecodeError as error:
            if number == len(lines):
                warnings.append(f"{path}: line {number} is cut short and was ignored")
                break
            raise InputError(f"{path}:{number}: not JSON: {error}") from error
        except NotJsonNumber as error:
            raise RefusedInput(f"{path}:{number}: {error}") from None
        except RecursionError:
            raise RefusedInput(f"{path}:{number}: JSON nested too deeply to read") from None
        if invalid is not None:
            where = "/".join(str(step) for step in invalid.absolute_path) or "record"
            raise InputError(f"{path}:{number}: {where}: {invalid.message}")
        if record["record"] == "phase":
            check_per_sample(path, number, record)
        records.append(record)

    if not records or records[0]["record"] != "header":
        raise InputError(f"{path}: the first record is not a header")
    header, summary = records[0], None
    phases, failures = {}, []
    duplicates = 0
    lines_of = {}  # (snapshot path, phase key) -> line of its phase record
    for number, record in enumerate(records[1:], 2):
        if summary is not None:
            raise InputError(f"{path}:{number}: a record follows the summary")
        kind = record["record"]
        if kind == "header":
            raise InputError(f"{path}:{number}: a second header")
        if kind == "summary":
            summary = record
        elif kind == "failure":
            failures.append(record)
        elif (record["snapshot"], phase_key(record)) in lines_of:
            # One file holds one record of a phase of a snapshot under an option
            # set; which of two to believe is not for a comparison to guess.
            raise RefusedInput(
                f"{path}:{number}: phase {record['phase']} of {record['snapshot']} under options "
                f"\"{record['options']}\" (sha256 {record['sha256']}) is already on line "
                f"{lines_of[record['snapshot'], phase_key(record)]}")
        elif phase_key(record) in phases:
            lines_of[record["snapshot"], phase_key(record)] = number
            duplicates += 1
        else:
            lines_of[record["snapshot"], phase_key(record)] = number
            phases[phase_key(record)] = record
    if duplicates:
        # The same snapshot content under two paths: the first one stands for both.
        warnings.append(f"{path}: phase records ignored because they repeat an earlier record's "
                        f"snapshot content, phase and options: {duplicates}")
    if summary is None:
        warnings.append(f"{path}: incomplete run (no summary record): the run was killed or "
                        "is still going")
    return Results(str(path), header, phases, failures, summary, warnings)


# --- Outputs ----------------------------------------------------------------

def snapshot_digests(results):
    """Path -> sha256 of every snapshot the file read."""
    digests = {s["path"]: s["sha256"] for s in results.header["snapshots"] if s["sha256"]}
    digests.update((record["snapshot"], record["sha256"]) for record in results.phases.values())
    return digests


def failure_index(results, other):
    """Failures keyed like phase records.

    A snapshot that could not be read has no digest; its path is looked up in
    both files so that it still meets the other run's records of that path.
    """
    digests = snapshot_digests(other) | snapshot_digests(results)
    index = {}
    for record in results.failures:
        snapshot = record["sha256"] or digests.get(record["snapshot"], record["snapshot"])
        index.setdefault((snapshot, record["phase"], record["options"]), record)
    return index


def covering_failure(failures, key):
    """The key of the failure of this phase or of its whole snapshot, or None."""
    snapshot, _, options = key
    for candidate in (key, (snapshot, None, options)):
        if candidate in failures:
            return candidate
    return None


def changed_fields(base_result, new_result):
    """Names of the result fields whose values differ, in record order."""
    names = dict.fromkeys([*base_result, *new_result])
    return [name for name in names if base_result.get(name) != new_result.get(name)]


def compare_outputs(base, new):
    """One OutputEntry per phase key and per failure, sorted by snapshot, phase and options."""
    base_failures, new_failures = failure_index(base, new), failure_index(new, base)
    used = set()  # (side, failure key) already accounted to phases

    def entry(record, status, detail):
        return OutputEntry(record["snapshot"], record["phase"], record["options"], status, detail)

    entries = []
    for key in base.phases.keys() | new.phases.keys():
        base_record, new_record = base.phases.get(key), new.phases.get(key)
        if base_record and new_record:
            fields = changed_fields(base_record["result"], new_record["result"])
            status = "changed" if fields else "unchanged"
            entries.append(entry(new_record, status, ", ".join(fields)))
            continue
        record, failures, side = ((base_record, new_failures, "new") if base_record
                                  else (new_record, base_failures, "base"))
        failed = covering_failure(failures, key)
        if failed is None:
            entries.append(entry(record, "only in base" if base_record else "only in new", ""))
        else:
            used.add((side, failed))
            entries.append(entry(record, f"failed in {side}", failures[failed]["error"]))

    for key in base_failures.keys() | new_failures.keys():
        base_failure, new_failure = base_failures.get(key), new_failures.get(key)
        if base_failure and new_failure:
            if base_failure["error"] == new_failure["error"]:
                entries.append(entry(new_failure, "failed in both", new_failure["error"]))
            else:
                entries.append(entry(new_failure, "error changed",
                                     f"{base_failure['error']} -> {new_failure['error']}"))
        elif base_failure and ("base", key) not in used:
            entries.append(entry(base_failure, "only in base", f"failed: {base_failure['error']}"))
        elif new_failure and ("new", key) not in used:
            entries.append(entry(new_failure, "only in new", f"failed: {new_failure['error']}"))
    entries.sort(key=lambda e: (e.snapshot, -1 if e.phase is None else e.phase, e.options))
    return entries


def output_counts(entries):
    """Entries per status, every status present."""
    counts = dict.fromkeys(OUTPUT_STATUSES, 0)
    for entry in entries:
        counts[entry.status] += 1
    return counts


# --- Schedule quality -------------------------------------------------------

def percent_change(base, new):
    """(new - base) / base in percent, None when base is 0."""
    return None if base == 0 else 100.0 * (new - base) / base


def geometric_mean(ratios):
    """Geometric mean of positive ratios, None for none."""
    return float(np.exp(np.mean(np.log(ratios)))) if len(ratios) else None


def compare_quality(base, new):
    """Horizon changes of the changed phases and the horizon ratios of all matched phases."""
    better = worse = equal = 0
    ratios, entries = [], []
    for key in base.phases.keys() & new.phases.keys():
        b, n = base.phases[key]["result"], new.phases[key]["result"]
        base_horizon, new_horizon = b["horizon_cycles"], n["horizon_cycles"]
        better += new_horizon < base_horizon
        worse += new_horizon > base_horizon
        equal += new_horizon == base_horizon
        if base_horizon > 0 and new_horizon > 0:
            ratios.append(new_horizon / base_horizon)
        if changed_fields(b, n):
            record = new.phases[key]
            entries.append(QualityEntry(record["snapshot"], record["phase"], record["options"],
                                        base_horizon, new_horizon, b["lower_bound_gap_cycles"],
                                        n["lower_bound_gap_cycles"]))
    entries.sort(key=lambda e: (e.snapshot, e.phase, e.options))
    return Quality(entries, geometric_mean(ratios), better, worse, equal)


# --- Speed ------------------------------------------------------------------

def smallest_p_value(n1, n2):
    """The smallest p a two-sided exact Mann-Whitney U test can give for n1 and n2 samples."""
    if n1 == 0 or n2 == 0:
        return 1.0
    # Past e^700 ways 2/C is below every alpha, and C itself takes long to compute.
    if math.lgamma(n1 + n2 + 1) - math.lgamma(n1 + 1) - math.lgamma(n2 + 1) > 700:
        return 0.0
    return min(1.0, 2.0 / math.comb(n1 + n2, n1))


def reference_samples(record):
    """The machine reference samples of a phase record; None where it has none or a zero."""
    reference = np.asarray(record.get("reference_ms", []), float)
    return reference if len(reference) and np.all(reference > 0) else None


def reference_check(base, new, keys, threshold):
    """How far the machine reference moved between the runs, or None when not both carry it.

    The reference is not divided into the timings: it is timed by another
    program than the one measured, and a machine that changes speed changes
    the two by different amounts. It only tells whether the runs are alike.
    """
    pairs = [(reference_samples(base.phases[key]), reference_samples(new.phases[key]))
             for key in keys]
    pairs = [(b, n) for b, n in pairs if b is not None and n is not None]
    if not pairs:
        return None
    base_median = float(np.median(np.concatenate([b for b, _ in pairs])))
    new_median = float(np.median(np.concatenate([n for _, n in pairs])))
    ratio = new_median / base_median
    moved = ratio > 1 + threshold or ratio < 1 / (1 + threshold)
    return ReferenceCheck(base_median, new_median, ratio, len(pairs), moved)


def thinned_indices(count):
    """Indices of at most MOST_SAMPLES of `count` samples, evenly spaced, first and last kept."""
    if count <= MOST_SAMPLES:
        return np.arange(count)
    return np.arange(MOST_SAMPLES) * (count - 1) // (MOST_SAMPLES - 1)


def thinned(samples):
    """At most MOST_SAMPLES of `samples`, evenly spaced in run order, first and last included."""
    if len(samples) <= MOST_SAMPLES:
        return samples
    return samples[thinned_indices(len(samples))]


def bootstrap_batch(*samples):
    """Resamples per vectorised step: all at once (None) while they fit in BOOTSTRAP_VALUES."""
    largest = max(len(s) for s in samples)
    return None if largest * BOOTSTRAP_RESAMPLES <= BOOTSTRAP_VALUES else max(
        1, BOOTSTRAP_VALUES // largest)


def record_rounds(record):
    """The round of each timed run of a record spread over several rounds, else None.

    A record without `sample_rounds`, or with all its runs in one round, is
    resampled run by run: one round per sample.
    """
    rounds = record.get("sample_rounds")
    if rounds is None or len(set(rounds)) < 2:
        return None
    return np.asarray(rounds)


def file_rounds(results, keys):
    """The sorted rounds of a file's records that are spread over several rounds."""
    found = set()
    for key in keys:
        rounds = record_rounds(results.phases[key])
        if rounds is not None:
            found.update(rounds.tolist())
    return sorted(found)


@dataclasses.dataclass
class ResampledSide:
    """One side of a phase, ready for the bootstrap: its kept samples sorted, and where each
    sample's weight comes from in a draw (its round among the file's, or its own place)."""

    values: np.ndarray
    column: np.ndarray
    by_round: bool


def resampled_side(record, rounds_of_file):
    """The kept (thinned) samples of a record, sorted, with their draw columns."""
    samples = np.asarray(record["samples"]["schedule_codegen_ms"], float)
    kept = thinned_indices(len(samples))
    rounds = record_rounds(record)
    values = samples[kept]
    order = np.argsort(values, kind="stable")
    if rounds is None:
        return ResampledSide(values[order], np.arange(len(kept))[order], False)
    column = np.searchsorted(np.asarray(rounds_of_file), rounds[kept])
    return ResampledSide(values[order], column[order], True)


def draw_counts(seed_path, columns, count):
    """How often each of `columns` clusters is drawn in `count` resamples (draws with replacement).

    The same `seed_path` gives the same draws: every phase of a file meets the
    same drawn rounds, so that a round the machine ran slow in weighs on all.
    """
    drawn = np.random.default_rng([BOOTSTRAP_SEED, *seed_path]).integers(
        0, columns, size=(count, columns))
    drawn += np.arange(count)[:, None] * columns
    return np.bincount(drawn.ravel(), minlength=count * columns).reshape(count, columns)


def weighted_medians(side, counts):
    """The median of each resample: every sample taken as often as its cluster was drawn."""
    weights = counts[:, side.column]
    cumulative = np.cumsum(weights, axis=1)
    total = cumulative[:, -1]
    last = len(side.values) - 1
    low = np.minimum((cumulative <= ((total - 1) // 2)[:, None]).sum(axis=1), last)
    high = np.minimum((cumulative <= (total // 2)[:, None]).sum(axis=1), last)
    medians = (side.values[low] + side.values[high]) / 2
    return np.where(total > 0, medians, np.nan)


@dataclasses.dataclass
class Resampling:
    """How the bootstrap draws: the rounds of each side (the union of both when they pair), how
    they pair, and resamples per vectorised step."""

    base_rounds: list
    new_rounds: list
    pairing: "Pairing"
    batch: int


def side_counts(resampling, side, which, phase_index, start, count):
    """The draws of one side of one phase for resamples start..start+count."""
    block = start // resampling.batch
    if side.by_round:
        rounds = resampling.base_rounds if which == 0 else resampling.new_rounds
        # Paired files draw the same rounds for both sides.
        stream = 0 if resampling.pairing is Pairing.BY_ROUND else which
        return draw_counts((stream, block), len(rounds), count)
    return draw_counts((2 + which, block, phase_index), len(side.values), count)


def resampled_ratios(resampling, phase_index, base, new, start, count):
    """Ratios of medians new/base of resamples start..start+count of one phase."""
    base_medians = weighted_medians(base, side_counts(resampling, base, 0, phase_index, start,
                                                      count))
    new_medians = weighted_medians(new, side_counts(resampling, new, 1, phase_index, start,
                                                    count))
    with np.errstate(divide="ignore", invalid="ignore"):
        return new_medians / base_medians


def percentile_interval(values):
    """The CONFIDENCE percentile interval of the finite `values`, or (None, None)."""
    values = values[np.isfinite(values)]
    if len(values) == 0:
        return None, None
    tail = 100 * (1 - CONFIDENCE) / 2
    low, high = np.percentile(values, [tail, 100 - tail])
    return float(low), float(high)


def phase_entry(base_record, new_record, alpha):
    """The medians, ratio, Mann-Whitney p and sample counts of one phase; no interval yet."""
    base_ms = np.asarray(base_record["samples"]["schedule_codegen_ms"], float)
    new_ms = np.asarray(new_record["samples"]["schedule_codegen_ms"], float)
    entry = SpeedEntry(new_record["snapshot"], new_record["phase"], new_record["options"],
                       len(base_ms), len(new_ms), None, None, None, None, None, None, "n/a",
                       smallest_p_value(len(base_ms), len(new_ms)) >= alpha)
    if len(base_ms) == 0 or len(new_ms) == 0:
        return entry
    entry.base_median, entry.new_median = float(np.median(base_ms)), float(np.median(new_ms))
    if entry.base_median <= 0:
        return entry
    entry.ratio = entry.new_median / entry.base_median
    # The medians and ratio are of every sample; the interval and the test
    # need no more than MOST_SAMPLES a side.
    entry.thinned = max(len(base_ms), len(new_ms)) > MOST_SAMPLES
    test = stats.mannwhitneyu(thinned(new_ms), thinned(base_ms), alternative="two-sided")
    entry.p_value = float(test.pvalue)
    return entry


def speed_verdict(p_value, low, high, alpha, threshold):
    """faster, slower or no change, for a ratio new/base with its interval [low, high].

    A change needs both a two-sided test that rejects equality at `alpha` and
    the whole interval beyond the noise band [1/(1+threshold), 1+threshold]:
    on a shared machine two runs of one build differ by more than the band
    far more often than their intervals do. compare and ab both judge so.
    """
    if p_value < alpha and low > 1 + threshold:
        return "slower"
    if p_value < alpha and high < 1 / (1 + threshold):
        return "faster"
    return "no change"


def verdict(entry, alpha, threshold):
    """The speed_verdict of one phase's entry."""
    # Without an interval (a single sample a side) the ratio stands for it.
    low = entry.low if entry.low is not None else entry.ratio
    high = entry.high if entry.high is not None else entry.ratio
    return speed_verdict(entry.p_value, low, high, alpha, threshold)


def bootstrap_speed(entries, sides, resampling):
    """Fills each entry's interval; returns the geometric mean's interval (low, high).

    Both come from the same resamples: rounds drawn with replacement (a
    cluster bootstrap), each phase's samples of the drawn rounds taken as many
    times as their round was drawn. Drift from round to round then widens the
    intervals, as a bootstrap of single samples cannot.
    """
    logs = np.zeros(BOOTSTRAP_RESAMPLES)
    for index, (entry, (base, new)) in enumerate(zip(entries, sides)):
        ratios = np.empty(BOOTSTRAP_RESAMPLES)
        for start in range(0, BOOTSTRAP_RESAMPLES, resampling.batch):
            count = min(resampling.batch, BOOTSTRAP_RESAMPLES - start)
            ratios[start:start + count] = resampled_ratios(resampling, index, base, new, start,
                                                           count)
        if entry.base_samples >= 2 and entry.new_samples >= 2:
            entry.low, entry.high = percentile_interval(ratios)
        with np.errstate(divide="ignore", invalid="ignore"):
            logs += np.log(ratios)
    if len(entries) < 2:
        return None, None
    return percentile_interval(np.exp(logs / len(entries)))


def widened_by_drift(low, high, drift):
    """[low, high] stretched to hold the ratio with the machine's own change taken out.

    `drift` is the machine reference's median new/base. Two separate runs
    differ by how fast the machine was as well as by the build, and rounds
    within one run cannot show that: the interval then reaches from where it
    was to where it would be were the whole drift the machine's, never
    shifted, only widened.
    """
    if low is None or high is None:
        return low, high
    return low * min(1.0, 1.0 / drift), high * max(1.0, 1.0 / drift)


def concurrency_mismatch(base, new):
    """Why the runs' timings are not comparable, or "" when they are."""
    b, n = base.header, new.header
    if b["jobs"] == n["jobs"] and b["concurrent"] == n["concurrent"]:
        return ""
    return (f"the runs differ in concurrency (base jobs={b['jobs']} concurrent="
            f"{str(b['concurrent']).lower()}, new jobs={n['jobs']} concurrent="
            f"{str(n['concurrent']).lower()}): timings taken beside other jobs are not comparable "
            "with timings taken alone")


def mixed_machines(base, new):
    """Why a file's timings are not one machine's, or "" when each file's are.

    A file merged from shards run on different machines lists them in its
    header's `machines`: its ratios would weigh machines, not builds.
    """
    parts = []
    for side, results in (("base", base), ("new", new)):
        machines = results.header.get("machines", [])
        if len(machines) > 1:
            named = ", ".join(f"{m['cpu']} ({m['cores']} cores)" for m in machines)
            parts.append(f"{side} merges shards run on {len(machines)} machines: {named}")
    if not parts:
        return ""
    return "timings from different machines (" + "; ".join(parts) + ")"


def speed_unjudged(entries, alpha):
    """Why judged phases still give no speed verdict at all, or ""."""
    timed = [e for e in entries if e.ratio is not None]
    if not timed:
        return NO_TIMINGS
    if all(e.too_few_samples for e in timed):
        return (f"too few samples in every phase for the Mann-Whitney test to reach "
                f"p < {alpha:g}")
    return ""


def compare_speed(base, new, alpha, threshold, allow_concurrency_mismatch,
                  pairing=None):
    """The speed answer over every phase present in both files.

    `pairing` says how the files' rounds relate: Pairing.INDEPENDENT (the
    default) for two separate runs, Pairing.BY_ROUND for ab's files, whose
    round r of both builds ran side by side.
    """
    pairing = Pairing.INDEPENDENT if pairing is None else pairing
    machines = mixed_machines(base, new)
    if machines:
        return Speed(False, machines, [], None, None, None, machines)
    mismatch = concurrency_mismatch(base, new)
    if mismatch and not allow_concurrency_mismatch:
        return Speed(False, mismatch, [], None, None, None, mismatch)
    keys = sorted(base.phases.keys() & new.phases.keys(),
                  key=lambda k: (new.phases[k]["snapshot"], k[1], k[2]))
    reference = reference_check(base, new, keys, threshold)
    entries = [phase_entry(base.phases[key], new.phases[key], alpha) for key in keys]
    timed = [(entry, key) for entry, key in zip(entries, keys) if entry.ratio is not None]
    base_rounds, new_rounds = file_rounds(base, keys), file_rounds(new, keys)
    if pairing is Pairing.BY_ROUND:
        base_rounds = new_rounds = sorted(set(base_rounds) | set(new_rounds))
    resampling = Resampling(base_rounds, new_rounds, pairing, 1)
    sides = [(resampled_side(base.phases[key], resampling.base_rounds),
              resampled_side(new.phases[key], resampling.new_rounds)) for _, key in timed]
    widest = max([len(base_rounds), len(new_rounds)] +
                 [len(side.values) for pair in sides for side in pair])
    resampling.batch = bootstrap_batch(range(widest)) or BOOTSTRAP_RESAMPLES
    low, high = bootstrap_speed([entry for entry, _ in timed], sides, resampling)
    # Runs side by side (ab) saw the same machine; separate runs widen their
    # intervals by what the reference says the machine itself changed.
    drift = (reference.ratio if pairing is Pairing.INDEPENDENT and reference is not None
             and not reference.moved else 1.0)
    if drift != 1.0:
        for entry, _ in timed:
            entry.low, entry.high = widened_by_drift(entry.low, entry.high, drift)
        low, high = widened_by_drift(low, high, drift)
    for entry, _ in timed:
        entry.verdict = verdict(entry, alpha, threshold)
    mean = geometric_mean([entry.ratio for entry, _ in timed])
    speed = Speed(True, "", entries, mean, low, high, speed_unjudged(entries, alpha),
                  reference, resampling)
    if reference is not None and reference.moved:
        # Neither raw timings nor timings divided by the reference can be
        # trusted then: only runs taken side by side can tell.
        for entry in entries:
            entry.verdict = "not judged"
        speed.judged = False
        speed.reason = speed.unjudged = MACHINE_SPEED_CHANGED
        speed.geometric_mean = speed.low = speed.high = None
    return speed


def resampling_text(speed):
    """What the intervals resample, for the report."""
    r = speed.resampling
    if r is None:
        return ""
    if not r.base_rounds and not r.new_rounds:
        return "intervals resample single timed runs (no rounds recorded)"

    def side(name, rounds):
        return f"{name} {len(rounds)} rounds" if rounds else f"{name} single runs"

    how = ("drawn together, round by round" if r.pairing is Pairing.BY_ROUND
           else "drawn for each run on its own")
    return (f"intervals resample whole rounds ({side('base', r.base_rounds)}, "
            f"{side('new', r.new_rounds)}; {how})")


def reference_text(check, threshold):
    """What the machine reference says about the two runs, for the report."""
    if check is None:
        return ("no machine reference in both runs: whether the machine ran at the same speed "
                "is not checked")
    where = "beyond" if check.moved else "within"
    return (f"machine reference median new/base {check.ratio:.3f} (base {check.base_median:.3f} "
            f"ms, new {check.new_median:.3f} ms, {check.phases} phases), {where} the noise band "
            f"[{1 / (1 + threshold):.3f}, {1 + threshold:.3f}]")


def drift_text(speed):
    """How the intervals account for the machine's own change, for the report."""
    check, r = speed.reference, speed.resampling
    if check is None or check.moved or r is None or r.pairing is not Pairing.INDEPENDENT:
        return ""
    return (f"intervals widened to hold the machine reference's change ({check.ratio:.3f}) taken "
            "out")


def speed_basis_line(speed, threshold):
    """What the ratios are taken over, for the report header."""
    parts = ["ratios are of raw timings (not divided by the machine reference)",
             reference_text(speed.reference, threshold), resampling_text(speed),
             drift_text(speed)]
    return "; ".join(part for part in parts if part)


def loads_differ(a, b):
    """Whether two 1-minute load averages differ by more than 1.0 or 50% of the larger."""
    return abs(a - b) > 1.0 or abs(a - b) > 0.5 * max(a, b)


def run_warnings(base, new, speed, counters, alpha, threshold):
    """Warnings about the runs themselves: reading, load, concurrency, machine, sample counts."""
    warnings = base.warnings + new.warnings
    loads = [("start", base.header["load_start"][0], new.header["load_start"][0])]
    if base.summary and new.summary:
        loads.append(("end", base.summary["load_end"][0], new.summary["load_end"][0]))
    for when, b, n in loads:
        if loads_differ(b, n):
            warnings.append(f"the 1-minute load average at the {when} differs between the runs "
                            f"(base {b:.2f}, new {n:.2f}): timings may not be comparable")
    if speed.judged and concurrency_mismatch(base, new):
        warnings.append(concurrency_mismatch(base, new) + "; judged anyway as asked")
    if speed.reference is not None and speed.reference.moved:
        warnings.append(f"{MACHINE_SPEED_CHANGED} "
                        f"({reference_text(speed.reference, threshold)})")
    many = sum(e.thinned for e in speed.entries)
    if many:
        warnings.append(f"more than {MOST_SAMPLES} samples on a side in {many} of "
                        f"{len(speed.entries)} phases: their interval and test are taken over "
                        f"{MOST_SAMPLES} samples a side, evenly spaced in run order (their medians "
                        "and ratios over all)")
    few = sum(e.too_few_samples for e in speed.entries)
    if few:
        warnings.append(f"too few samples in {few} of {len(speed.entries)} phases for the "
                        f"Mann-Whitney test to reach p < {alpha:g} (two-sided, it needs "
                        f"2/C(n1+n2, n1) < {alpha:g}, e.g. 4 samples per side at 0.05): they "
                        "cannot show a speed change")
    warnings += counters.warnings
    return warnings


def compare(base, new, alpha=0.05, threshold=0.02, allow_concurrency_mismatch=False,
            pairing=None):
    """The answers for two result files: outputs, quality, speed and instruction counts.

    ab passes pairing=Pairing.BY_ROUND: its two files' rounds ran side by side.
    """
    speed = compare_speed(base, new, alpha, threshold, allow_concurrency_mismatch, pairing)
    counters = compare_counters(base, new)
    return Comparison(base, new, alpha, threshold, run_warnings(base, new, speed, counters, alpha,
                                                               threshold),
                      compare_outputs(base, new), compare_quality(base, new), speed, counters)


def changed_answers(comparison):
    """The answers that show a change: outputs, quality, speed."""
    changed = []
    if any(e.status not in UNCHANGED_STATUSES for e in comparison.outputs):
        changed.append("outputs")
    if comparison.quality.worse:
        changed.append("quality")
    if any(e.verdict == "slower" for e in comparison.speed.entries):
        changed.append("speed")
    return changed


def failed_gates(comparison, answers):
    """The --fail-on gates among `answers` that fail, each as (answer, why), in ANSWERS order.

    A gate fails on a change; the speed gate also when speed could not be
    judged at all, since a gate that cannot look must not pass.
    """
    changed = changed_answers(comparison)
    failed = [(answer, "changes") for answer in ANSWERS if answer in answers and answer in changed]
    if "speed" in answers and "speed" not in changed and comparison.speed.unjudged:
        failed.append(("speed", f"not judged: {comparison.speed.unjudged}"))
    return failed


# --- Instruction counts -------------------------------------------------------

# Counts are exact: a change beyond this fraction of instructions per run is
# reported, with no test, whatever the timings say.
INSTRUCTION_TOLERANCE = 0.001


def instructions_per_run(record):
    """The median instructions per timed run of a record, None when it carries no counts."""
    counts = record.get("instructions")
    return float(np.median(np.asarray(counts, float))) if counts else None


def instruction_change(base, new):
    """more instructions, fewer instructions or unchanged, for two medians per run."""
    if base == new or (base > 0 and abs(new / base - 1) <= INSTRUCTION_TOLERANCE):
        return "unchanged"
    return "more instructions" if new > base else "fewer instructions"


def compare_counters(base, new):
    """Instructions per run of every phase both files counted."""
    entries, one_side = [], 0
    for key in base.phases.keys() & new.phases.keys():
        b, n = instructions_per_run(base.phases[key]), instructions_per_run(new.phases[key])
        if b is None or n is None:
            one_side += (b is None) != (n is None)
            continue
        record = new.phases[key]
        entries.append(CounterEntry(record["snapshot"], record["phase"], record["options"], b, n,
                                    n / b if b > 0 else None, instruction_change(b, n)))
    entries.sort(key=lambda e: (e.snapshot, e.phase, e.options))
    counters = Counters(entries, base.header.get("counter"), new.header.get("counter"), one_side,
                        [])
    if entries and counters.base_counter != counters.new_counter:
        counters.warnings.append(
            f"the runs counted instructions differently (base {counters.base_counter}, new "
            f"{counters.new_counter}): their counts may not be comparable")
    if one_side:
        counters.warnings.append(f"instructions counted on one side only in {one_side} phases: "
                                 "not compared")
    return counters


# --- Report sections, shared by every format ---------------------------------

@dataclasses.dataclass
class Section:
    """A titled piece of the report: sentences, then an optional table.

    A cell is text, or (text, style) with style "good", "bad" or "warn".
    `align` has one letter per column, "l" or "r".
    """

    title: str
    lines: list
    headers: list = dataclasses.field(default_factory=list)
    rows: list = dataclasses.field(default_factory=list)
    align: str = ""
    name: str = ""  # which plot follows the section in HTML


def number(value, digits=3):
    """A fixed-point number, or "-" for None."""
    return "-" if value is None else f"{value:.{digits}f}"


def signed_percent(value):
    """A signed percentage, or "-" for None."""
    return "-" if value is None else f"{value:+.1f}%"


def options_text(options):
    """The option set as shown: "plain" for none."""
    return options or "plain"


def phase_text(phase):
    """The phase ID as shown: "all" for a whole-snapshot failure."""
    return "all" if phase is None else str(phase)


def run_line(name, results):
    """One sentence describing a run."""
    h = results.header
    state = "complete" if results.summary else "INCOMPLETE (no summary record)"
    return (f"{name}: {results.path}: {h['date']}, commit {h['commit'] or 'unknown'}, version "
            f"{h['version']}, jobs {h['jobs']}, phase records {len(results.phases)}, "
            f"failures {len(results.failures)}, {state}")


def outputs_section(comparison):
    """The outputs answer: counts, then every entry that is not unchanged."""
    counts = output_counts(comparison.outputs)
    style = {"changed": "bad", "failed in both": "warn"}
    rows = [[e.snapshot, phase_text(e.phase), options_text(e.options),
             (e.status, style.get(e.status, "bad")), e.detail]
            for e in comparison.outputs if e.status != "unchanged"]
    return Section("Outputs", [", ".join(f"{n} {status}" for status, n in counts.items())],
                   ["snapshot", "phase", "options", "status", "fields / error"], rows, "lrlll")


def quality_section(comparison):
    """The schedule-quality answer: summary, then horizon and gap changes per changed phase."""
    q = comparison.quality
    summary = (f"horizon ratio new/base, geometric mean over matched phases: "
               f"{number(q.geometric_mean, 4)}; {q.better} better, {q.worse} worse, "
               f"{q.equal} equal")
    rows = []
    for e in q.entries:
        horizon = percent_change(e.base_horizon, e.new_horizon)
        style = ("bad" if e.new_horizon > e.base_horizon
                 else "good" if e.new_horizon < e.base_horizon else "")
        rows.append([e.snapshot, str(e.phase), options_text(e.options), str(e.base_horizon),
                     str(e.new_horizon), (f"{e.new_horizon - e.base_horizon:+d}", style),
                     (signed_percent(horizon), style), str(e.base_gap), str(e.new_gap),
                     f"{e.new_gap - e.base_gap:+d}",
                     signed_percent(percent_change(e.base_gap, e.new_gap))])
    headers = ["snapshot", "phase", "options", "horizon base", "new", "delta", "delta %",
               "gap base", "new", "delta", "delta %"]
    return Section("Schedule quality", [summary], headers, rows, "lrlrrrrrrrr", "quality")


def speed_section(comparison):
    """The speed answer: summary, then ratio, interval, p and verdict per matched phase."""
    s = comparison.speed
    basis = speed_basis_line(s, comparison.threshold)
    if not s.judged and not s.entries and mixed_machines(comparison.base, comparison.new):
        # No option makes timings of different machines comparable.
        return Section("Speed", [f"not judged: {s.reason}"])
    if not s.judged and not s.entries:
        return Section("Speed", [f"not judged: {s.reason} (--allow-concurrency-mismatch judges "
                                 "them anyway)"])
    if not s.judged:
        summary = [f"not judged: {s.reason}", basis]
    else:
        verdicts = [e.verdict for e in s.entries]
        interval = "" if s.low is None else f" [{number(s.low)}, {number(s.high)}]"
        summary = [f"schedule+codegen median ratio new/base, geometric mean over phases: "
                   f"{number(s.geometric_mean)}{interval}; {verdicts.count('faster')} faster, "
                   f"{verdicts.count('slower')} slower, {verdicts.count('no change')} no change",
                   f"a phase changes when p < {comparison.alpha:g} and its whole "
                   f"{CONFIDENCE:.0%} bootstrap interval lies outside "
                   f"[{1 / (1 + comparison.threshold):.3f}, {1 + comparison.threshold:.3f}]",
                   basis]
        if s.unjudged:
            summary.append(f"no speed verdict: {s.unjudged}")
    style = {"slower": "bad", "faster": "good", "not judged": "warn"}
    rows = [[e.snapshot, str(e.phase), options_text(e.options), f"{e.base_samples}/{e.new_samples}",
             number(e.base_median), number(e.new_median), number(e.ratio),
             "-" if e.low is None else f"[{number(e.low)}, {number(e.high)}]",
             "-" if e.p_value is None else f"{e.p_value:.3g}",
             (e.verdict, style.get(e.verdict, "")), speed_note(e)]
            for e in s.entries]
    headers = ["snapshot", "phase", "options", "samples", "base ms", "new ms", "ratio", "95% CI",
               "p", "verdict", "note"]
    return Section("Speed", summary, headers, rows, "lrlrrrrrrll", "speed")


def speed_note(entry):
    """The note cell of a speed row: too few samples, or thinned samples."""
    notes = []
    if entry.too_few_samples:
        notes.append("too few samples")
    if entry.thinned:
        notes.append(f"interval and test over {MOST_SAMPLES} samples a side")
    return ("; ".join(notes), "warn") if notes else ""


def counter_section(comparison):
    """The instruction-count answer, or None when neither file counted instructions."""
    c = comparison.counters
    if not c.entries and not c.one_side:
        return None
    changes = [e.change for e in c.entries]
    source = "" if c.base_counter is None and c.new_counter is None else (
        f" (counted by {c.base_counter}" +
        ("" if c.new_counter == c.base_counter else f" and {c.new_counter}") + ")")
    lines = [f"median instructions per timed run new/base{source}, exact counts without "
             f"statistics: {changes.count('more instructions')} more, "
             f"{changes.count('fewer instructions')} fewer, {changes.count('unchanged')} unchanged "
             f"of {len(c.entries)} phases counted in both runs (a change is beyond "
             f"{INSTRUCTION_TOLERANCE:.1%})"]
    style = {"more instructions": "bad", "fewer instructions": "good"}
    rows = [[e.snapshot, str(e.phase), options_text(e.options), f"{e.base:.0f}", f"{e.new:.0f}",
             number(e.ratio, 4), signed_percent_2(e.ratio), (e.change, style[e.change])]
            for e in c.entries if e.change != "unchanged"]
    headers = ["snapshot", "phase", "options", "base", "new", "ratio", "delta %", "change"]
    return Section("Instructions", lines, headers, rows, "lrlrrrrl")


def signed_percent_2(ratio):
    """A ratio as a signed percentage with two decimals, or "-" for None."""
    return "-" if ratio is None else f"{100 * (ratio - 1):+.2f}%"


def report_sections(comparison):
    """Every section of the report, in order."""
    runs = Section("Runs", [run_line("base", comparison.base), run_line("new", comparison.new)])
    sections = [runs]
    if comparison.warnings:
        sections.append(Section("Warnings", comparison.warnings))
    sections += [outputs_section(comparison), quality_section(comparison),
                 speed_section(comparison)]
    counters = counter_section(comparison)
    return sections + ([counters] if counters else [])


def cell_text(cell):
    """The text of a cell."""
    return cell if isinstance(cell, str) else cell[0]


def cell_style(cell):
    """The style of a cell, "" for none."""
    return "" if isinstance(cell, str) else cell[1]


# --- Text and Markdown ------------------------------------------------------

ANSI = {"good": "\033[32m", "bad": "\033[31m", "warn": "\033[33m"}


def render_text(comparison, colour=False):
    """The report as aligned plain text, ANSI-coloured when `colour`."""
    return sections_text(report_sections(comparison), colour)


def sections_text(sections, colour=False):
    """Sections as aligned plain text, ANSI-coloured when `colour`."""
    out = []
    for section in sections:
        out.append(section.title)
        out.extend(f"  {line}" for line in section.lines)
        if section.rows:
            table = [section.headers] + section.rows
            widths = [max(len(cell_text(row[i])) for row in table)
                      for i in range(len(section.headers))]
            for row in table:
                cells = []
                for cell, width, align in zip(row, widths, section.align):
                    text, style = cell_text(cell), cell_style(cell)
                    padding = " " * (width - len(text))
                    if colour and style:
                        text = f"{ANSI[style]}{text}\033[0m"
                    cells.append(padding + text if align == "r" else text + padding)
                out.append(("  " + "  ".join(cells)).rstrip())
        out.append("")
    return "\n".join(out)


def markdown_cell(cell):
    """A cell for a Markdown table: pipes escaped, changes in bold."""
    text = cell_text(cell).replace("|", "\\|") or " "
    return f"**{text}**" if cell_style(cell) == "bad" else text


def render_markdown(comparison):
    """The report as Markdown, with tables for a pull request."""
    return sections_markdown("vexa-bench comparison", report_sections(comparison))


def sections_markdown(title, sections):
    """Sections as Markdown under the heading `title`."""
    return "\n".join([f"# {title}", "", markdown_body(sections)])


def markdown_body(sections):
    """Sections as Markdown, each under its own second-level heading."""
    out = []
    for section in sections:
        out += [f"## {section.title}", ""]
        out += [f"- {line}" for line in section.lines] + [""]
        if section.rows:
            rule = ["---:" if a == "r" else "---" for a in section.align]
            out.append("| " + " | ".join(section.headers) + " |")
            out.append("| " + " | ".join(rule) + " |")
            out += ["| " + " | ".join(markdown_cell(c) for c in row) + " |" for row in section.rows]
            out.append("")
    return "\n".join(out)


# --- HTML -------------------------------------------------------------------

CSS = """
body { font-family: system-ui, sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.8em; }
table { border-collapse: collapse; font-size: 0.9em; margin: 0.8em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; white-space: nowrap; }
td:last-child { white-space: normal; }
th { background: #f2f2f2; } td.r { text-align: right; font-variant-numeric: tabular-nums; }
.good { color: #17803d; font-weight: bold; } .bad { color: #b91c1c; font-weight: bold; }
.warn { color: #a16207; }
iframe { width: 100%; height: 640px; border: 1px solid #ccc; }
figure { margin: 1em 0; } figcaption { font-size: 0.85em; color: #555; }
"""


def svg_of(figure):
    """A matplotlib figure as inline SVG, stable from run to run."""
    buffer = io.StringIO()
    figure.savefig(buffer, format="svg", bbox_inches="tight",
                   metadata={"Date": None, "Creator": None, "Format": None, "Type": None})
    text = buffer.getvalue()
    return text[text.index("<svg"):]  # the XML prolog and doctype do not belong inside HTML


def new_figure(rows):
    """A figure tall enough for `rows` labelled rows."""
    from matplotlib.figure import Figure
    return Figure(figsize=(8, 1.2 + 0.28 * max(rows, 1)))


def phase_label(snapshot, phase, options):
    """Short label of a phase for a plot axis."""
    return f"{os.path.basename(snapshot)}:{phase}" + (f" {options}" if options else "")


def speed_plot(comparison):
    """Forest plot of per-phase ratios with intervals and the noise band, as SVG."""
    entries = [e for e in comparison.speed.entries if e.ratio]
    if not entries:
        return ""
    caption = ("schedule+codegen median ratio new/base per phase (raw timings), 95% bootstrap "
               "interval; grey: noise band")
    if len(entries) > PLOTTED_PHASES:
        extreme = sorted(entries, key=lambda e: abs(math.log(e.ratio)), reverse=True)
        kept = {id(e) for e in extreme[:PLOTTED_PHASES]}
        entries = [e for e in entries if id(e) in kept]
        caption += f"; the {PLOTTED_PHASES} phases with the largest changes"
    figure = new_figure(len(entries))
    axes = figure.subplots()
    t = comparison.threshold
    axes.axvspan(1 / (1 + t), 1 + t, color="#e5e5e5")
    axes.axvline(1.0, color="#888", linewidth=0.8)
    colours = {"slower": "#b91c1c", "faster": "#17803d", "no change": "#555",
               "not judged": "#a16207"}
    for verdict, colour in colours.items():
        rows = [(i, e) for i, e in enumerate(entries) if e.verdict == verdict]
        if not rows:
            continue
        ratios = np.array([e.ratio for _, e in rows])
        lows = np.array([e.ratio if e.low is None else e.low for _, e in rows])
        highs = np.array([e.ratio if e.high is None else e.high for _, e in rows])
        axes.errorbar(ratios, [i for i, _ in rows], xerr=[ratios - lows, highs - ratios], fmt="o",
                      color=colour, capsize=3, label=verdict)
    axes.set_yticks(range(len(entries)),
                    [phase_label(e.snapshot, e.phase, e.options) for e in entries])
    axes.invert_yaxis()
    axes.set_xlabel("new / base")
    axes.legend(loc="best", fontsize="small")
    return f"<figure>{svg_of(figure)}<figcaption>{html.escape(caption)}</figcaption></figure>"


def quality_plot(comparison):
    """Bar plot of the horizon change in percent per changed phase, as SVG."""
    entries = [e for e in comparison.quality.entries if e.base_horizon > 0]
    if not entries:
        return ""
    changes = [percent_change(e.base_horizon, e.new_horizon) for e in entries]
    figure = new_figure(len(entries))
    axes = figure.subplots()
    axes.barh(range(len(entries)), changes,
              color=["#b91c1c" if c > 0 else "#17803d" if c < 0 else "#888" for c in changes])
    axes.axvline(0.0, color="#888", linewidth=0.8)
    axes.set_yticks(range(len(entries)),
                    [phase_label(e.snapshot, e.phase, e.options) for e in entries])
    axes.invert_yaxis()
    axes.set_xlabel("horizon change, % (positive: longer schedule)")
    caption = "horizon change per changed phase"
    return f"<figure>{svg_of(figure)}<figcaption>{caption}</figcaption></figure>"


def html_table(section):
    """A section's table as HTML."""
    head = "".join(f"<th>{html.escape(h)}</th>" for h in section.headers)
    body = []
    for row in section.rows:
        cells = []
        for cell, align in zip(row, section.align):
            classes = " ".join(c for c in (align if align == "r" else "", cell_style(cell)) if c)
            attribute = f' class="{classes}"' if classes else ""
            cells.append(f"<td{attribute}>{html.escape(cell_text(cell))}</td>")
        body.append(f"<tr>{''.join(cells)}</tr>")
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"


def timeline_page(binary, snapshot, phase):
    """A vexa-timeline build's page of one phase: (page, None), or (None, why not)."""
    with tempfile.TemporaryDirectory(prefix="vexa-compare-") as folder:
        output = os.path.join(folder, "timeline.html")
        try:
            run = subprocess.run([binary, snapshot, "--phase", str(phase), "-o", output],
                                 capture_output=True, text=True, check=False)
            if run.returncode != 0:
                return None, run.stderr.strip() or f"exit status {run.returncode}"
            return Path(output).read_text(encoding="utf-8"), None
        except OSError as error:
            return None, f"cannot run {binary}: {error}"


def timeline_frame(title, binary, snapshot, phase):
    """Embeds a vexa-timeline build's page, or says why it could not."""
    page, error = timeline_page(binary, snapshot, phase)
    if error is not None:
        # The rest of the report still stands; the page and standard error say what is missing.
        warn(f"{program_name('compare')}: {title}: {error}")
        return f'<h3>{html.escape(title)}</h3><p class="bad">{html.escape(error)}</p>'
    return (f'<h3>{html.escape(title)}</h3><iframe title="{html.escape(title)}" '
            f'srcdoc="{html.escape(page, quote=True)}"></iframe>')


def render_html(comparison, timeline=None):
    """The report as one self-contained HTML page.

    `timeline` is None or (snapshot, phase, base binary, new binary): then both
    builds' timeline pages of that phase follow, one above the other.
    """
    import matplotlib
    matplotlib.use("Agg")  # reports are made without a display
    plots = {"speed": speed_plot, "quality": quality_plot}
    pieces = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
              "<title>vexa-bench comparison</title>", f"<style>{CSS}</style></head><body>",
              "<h1>vexa-bench comparison</h1>"]
    with matplotlib.rc_context({"svg.hashsalt": "vexa-bench", "svg.fonttype": "none"}):
        for section in report_sections(comparison):
            pieces.append(f"<h2>{html.escape(section.title)}</h2>")
            pieces += [f"<p>{html.escape(line)}</p>" for line in section.lines]
            if section.rows:
                pieces.append(html_table(section))
            if section.name:
                pieces.append(plots[section.name](comparison))
    if timeline:
        snapshot, phase, base_binary, new_binary = timeline
        pieces.append(f"<h2>Timeline of {html.escape(snapshot)} phase {phase}</h2>")
        pieces.append(timeline_frame(f"base: {base_binary}", base_binary, snapshot, phase))
        pieces.append(timeline_frame(f"new: {new_binary}", new_binary, snapshot, phase))
    pieces.append("</body></html>")
    return "\n".join(pieces) + "\n"


# --- JSON -------------------------------------------------------------------

COMPARISON_SCHEMA_PATH = Path(__file__).with_name("comparison.schema.json")


def finite(value):
    """A float JSON can carry: None for None, NaN or an infinity."""
    return None if value is None or not math.isfinite(value) else float(value)


def run_document(results):
    """What the JSON comparison says about one run."""
    h = results.header
    return {"path": results.path, "date": h["date"], "commit": h["commit"],
            "version": h["version"], "jobs": h["jobs"], "phase_records": len(results.phases),
            "failures": len(results.failures), "complete": results.summary is not None}


def comparison_document(comparison):
    """The whole comparison as one JSON value (described by comparison.schema.json)."""
    c, s, q = comparison, comparison.speed, comparison.quality
    check, resampling = s.reference, s.resampling
    return {
        "comparison": 1,
        "base": run_document(c.base),
        "new": run_document(c.new),
        "alpha": c.alpha,
        "threshold": c.threshold,
        "warnings": c.warnings,
        "basis": {
            "timings": "raw",
            "reference": None if check is None else {
                "base_median_ms": check.base_median, "new_median_ms": check.new_median,
                "ratio": check.ratio, "phases": check.phases, "moved": check.moved},
            "rounds": None if resampling is None else {
                "base": len(resampling.base_rounds), "new": len(resampling.new_rounds),
                "pairing": resampling.pairing.value},
            "text": speed_basis_line(s, c.threshold),
        },
        "outputs": {
            "counts": output_counts(c.outputs),
            "entries": [{"snapshot": e.snapshot, "phase": e.phase, "options": e.options,
                         "status": e.status, "detail": e.detail} for e in c.outputs],
        },
        "quality": {
            "geometric_mean": finite(q.geometric_mean), "better": q.better, "worse": q.worse,
            "equal": q.equal,
            "entries": [{"snapshot": e.snapshot, "phase": e.phase, "options": e.options,
                         "base_horizon": e.base_horizon, "new_horizon": e.new_horizon,
                         "base_gap": e.base_gap, "new_gap": e.new_gap} for e in q.entries],
        },
        "speed": {
            "judged": s.judged, "reason": s.reason, "unjudged": s.unjudged or None,
            "geometric_mean": finite(s.geometric_mean), "low": finite(s.low),
            "high": finite(s.high),
            "entries": [{"snapshot": e.snapshot, "phase": e.phase, "options": e.options,
                         "base_samples": e.base_samples, "new_samples": e.new_samples,
                         "base_median_ms": finite(e.base_median),
                         "new_median_ms": finite(e.new_median), "ratio": finite(e.ratio),
                         "low": finite(e.low), "high": finite(e.high),
                         "p_value": finite(e.p_value), "verdict": e.verdict,
                         "too_few_samples": e.too_few_samples, "thinned": e.thinned}
                        for e in s.entries],
        },
        "counters": {
            "base_counter": c.counters.base_counter, "new_counter": c.counters.new_counter,
            "one_side": c.counters.one_side,
            "entries": [{"snapshot": e.snapshot, "phase": e.phase, "options": e.options,
                         "base": e.base, "new": e.new, "ratio": finite(e.ratio),
                         "change": e.change} for e in c.counters.entries],
        },
        "changed": changed_answers(c),
        "gates": {answer: why for answer, why in failed_gates(c, ANSWERS)},
    }


def render_json(comparison):
    """The comparison as one JSON document, the same on every run of the same files."""
    return json.dumps(comparison_document(comparison), indent=2, allow_nan=False) + "\n"


def render(comparison, form, colour=False, timeline=None):
    """The report in the format `form`: text, md, html or json."""
    if form == "json":
        return render_json(comparison)
    if form == "md":
        return render_markdown(comparison)
    if form == "html":
        return render_html(comparison, timeline)
    return render_text(comparison, colour)


# --- Command line -------------------------------------------------------------

def answer_list(text):
    """Parses --fail-on: a comma-separated subset of outputs, quality, speed."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in ANSWERS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown answer {', '.join(unknown)}; "
                                         f"choose from {','.join(ANSWERS)}")
    return names


def probability(text):
    """Parses --alpha: a number strictly between 0 and 1."""
    value = float(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError("must be between 0 and 1")
    return value


def non_negative(convert):
    """An argparse type: `convert`, then a check that the value is not negative."""
    def parse(text):
        value = convert(text)
        if value < 0:
            raise argparse.ArgumentTypeError("must not be negative")
        return value
    parse.__name__ = convert.__name__
    return parse


def positive_int(text):
    """Parses a count that must be at least 1."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


GATES_HELP = """\
gates of --fail-on (a failing gate exits 1 and says why on standard error):
  outputs  a phase's outputs changed (any deterministic result field), a phase or a
           failure is in one file only, a phase failed in one file only, or a failure's
           error changed (a failure with the same error in both passes)
  quality  a phase in both files has a longer horizon in NEW (shorter ones pass)
  speed    a phase was judged slower (p < --alpha and its whole interval beyond the
           --threshold band), or speed was not judged at all: verdicts withheld (the
           machine reference moved beyond --threshold, the runs differ in concurrency
           without --allow-concurrency-mismatch, or a file merges shards run on
           different machines), too few samples in every phase for the
           test to reach --alpha, or no phase with timings in both files
  instruction counts never fail a gate

exit status: 0, 1 when a gate fails or a write fails, 2 on a usage error or unreadable input"""


def build_parser():
    """The command-line parser of both commands."""
    parser = argparse.ArgumentParser(prog="vexa-bench", description=__doc__.split("\n\n")[0])
    shared = argparse.ArgumentParser(add_help=False)
    shared.add_argument("--format", choices=("text", "md", "html", "json"), default="text",
                        help="report format (default text); json is the whole comparison as one "
                             "document, described by comparison.schema.json")
    shared.add_argument("--alpha", type=probability, default=0.05,
                        help="significance level of the speed test (default 0.05)")
    shared.add_argument("--threshold", type=non_negative(float), default=0.02,
                        help="noise band of the speed ratio: a change needs a ratio beyond "
                             "1+T or below 1/(1+T) (default 0.02)")
    shared.add_argument("--fail-on", type=answer_list, default=[], metavar="ANSWERS",
                        help="exit 1 when any of these gates fails: outputs, quality, speed "
                             "(comma-separated; see the gates below)")
    commands = parser.add_subparsers(dest="command", required=True)

    compare_command = commands.add_parser("compare", parents=[shared],
                                          help="compare two result files",
                                          description="Compares two result files.",
                                          epilog=GATES_HELP,
                                          formatter_class=argparse.RawDescriptionHelpFormatter)
    compare_command.add_argument("base", metavar="BASE", nargs="?",
                                 help="the result file of the base run")
    compare_command.add_argument("new", metavar="NEW", nargs="?",
                                 help="the result file of the new run")
    compare_command.add_argument("--baseline", action="append", default=[], metavar="NAME",
                                 help="a stored baseline (NAME.jsonl under "
                                      "$XDG_DATA_HOME/vexa-bench/baselines, ~/.local/share by "
                                      "default) stands for BASE; given twice, the first is BASE "
                                      "and the second NEW")
    compare_command.add_argument("-o", "--output", metavar="FILE",
                                 help="write the report here instead of standard output")
    compare_command.add_argument("--allow-concurrency-mismatch", action="store_true",
                                 help="judge speed even when the runs differ in jobs or "
                                      "concurrency")
    compare_command.set_defaults(command_parser=compare_command)
    timeline = compare_command.add_argument_group(
        "timeline", "with --format html, all four: embed both builds' timeline of one phase")
    timeline.add_argument("--timeline-snapshot", metavar="PATH")
    timeline.add_argument("--timeline-phase", metavar="ID", type=non_negative(int))
    timeline.add_argument("--base-timeline", metavar="BIN")
    timeline.add_argument("--new-timeline", metavar="BIN")

    ab.add_parser(commands, shared)
    history.add_parser(commands, shared)
    bisect_commits.add_parser(commands, shared)
    return parser


def timeline_arguments(parser, args):
    """(snapshot, phase, base binary, new binary) from the --timeline-* options, or None."""
    given = [args.timeline_snapshot, args.timeline_phase, args.base_timeline, args.new_timeline]
    if all(value is None for value in given):
        return None
    if any(value is None for value in given):
        parser.error("--timeline-snapshot, --timeline-phase, --base-timeline and --new-timeline "
                     "go together")
    if args.format != "html":
        parser.error("the --timeline-* options need --format html")
    return tuple(given)


def baselines_folder():
    """Where the named baselines are stored, as vexa-bench stores them."""
    data_home = os.environ.get("XDG_DATA_HOME", "")
    # The XDG rule: a relative value is ignored.
    if os.path.isabs(data_home):
        root = Path(data_home)
    elif os.environ.get("HOME"):
        root = Path(os.environ["HOME"]) / ".local" / "share"
    else:
        raise InputError("neither XDG_DATA_HOME nor HOME is set")
    return root / "vexa-bench" / "baselines"


BASELINE_NAME = re.compile(r"[A-Za-z0-9._-]+")


def baseline_file(parser, name):
    """The stored file of the baseline `name`; a usage error for a name no baseline can have."""
    if not BASELINE_NAME.fullmatch(name) or name in (".", ".."):
        parser.error(f"--baseline: {name} is not a baseline name (letters, digits, '.', '_', "
                     "'-')")
    path = baselines_folder() / f"{name}.jsonl"
    if not path.exists():
        raise InputError(f"no baseline {name} (looked for {path})")
    return str(path)


def compared_files(parser, args):
    """BASE and NEW of the compare command: the --baseline files first, then the files named."""
    if len(args.baseline) > 2:
        parser.error("--baseline given more than twice")
    files = [baseline_file(parser, name) for name in args.baseline]
    files += [path for path in (args.base, args.new) if path is not None]
    if len(files) != 2:
        parser.error(f"two result files are compared, BASE and NEW (a --baseline NAME stands for "
                     f"one); got {len(files)}")
    return files


def program_name(command):
    """How messages name the program running `command`: "vexa-bench compare" or "vexa-bench ab"."""
    return f"vexa-bench {command}"


def report_gates(failed, command):
    """Says on standard error why each gate of `failed` failed; returns the exit status."""
    program = program_name(command)
    changed = [answer for answer, why in failed if why == "changes"]
    if changed:
        warn(f"{program}: changes in {', '.join(changed)}")
    for answer, why in failed:
        if why != "changes":
            warn(f"{program}: {answer} {why}")
    return 1 if failed else 0


def finish(comparison, args, output, timeline):
    """Writes the report to `output` or standard output; returns the exit status for --fail-on."""
    colour = (args.format == "text" and output is None and sys.stdout is not None
              and sys.stdout.isatty())
    report = render(comparison, args.format, colour, timeline)
    if output:
        atomic_file.write_file_atomically(output, report)
    else:
        write_output(report)
    return report_gates(failed_gates(comparison, args.fail_on), "compare")


# --- Standard streams -------------------------------------------------------

STANDARD_OUTPUT = "standard output"


def warn(text):
    """Prints a line on standard error; a lost message cannot be reported anywhere else."""
    try:
        if sys.stderr is not None:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
    except (OSError, ValueError):
        pass


def discard_standard_output():
    """Points descriptor 1 at /dev/null once standard output failed or is done.

    What is still buffered for it then goes nowhere quietly, also when the
    interpreter flushes it at exit, which would print a traceback of its own.
    """
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    os.dup2(devnull, 1)
    os.close(devnull)


def writes_to_descriptor_1(stream):
    """Whether `stream` is the process's standard output rather than a stand-in for it."""
    try:
        return stream.fileno() == 1
    except (OSError, ValueError):
        return False


def write_output(text):
    """Writes `text` to standard output and flushes it; WriteError when that fails."""
    stream = sys.stdout
    if stream is None:  # descriptor 1 was closed when the interpreter started
        raise atomic_file.WriteError(STANDARD_OUTPUT, errno.EBADF)
    try:
        stream.write(text)
        stream.flush()
    except OSError as error:
        if writes_to_descriptor_1(stream):
            discard_standard_output()
        raise atomic_file.WriteError(STANDARD_OUTPUT, error.errno or errno.EIO) from error


def report_write_failure(failure):
    """Prints a failed write as the C++ programs do; a broken pipe quietly. Returns 1."""
    if failure.number != errno.EPIPE:
        warn(f"Error: {failure}")
    return 1


def reserve_standard_streams():
    """Opens /dev/null on a closed descriptor 0, 1 or 2.

    Otherwise a file this program opens could take the number and receive
    what is meant for the stream. The stand-in for 1 is read-only: writes to
    it fail with EBADF, as writes to a closed standard output do, and
    sys.stdout (None for a closed descriptor) is made to write to it.
    """
    for fd in range(3):
        try:
            os.fstat(fd)
        except OSError:
            opened = os.open(os.devnull, os.O_RDONLY)
            if opened != fd:
                os.close(opened)
    if sys.stdout is None:
        sys.stdout = open(1, "w", encoding="utf-8", closefd=False)


def parse_arguments(parser, argv):
    """The parsed command line; --help that cannot be written is a WriteError."""
    try:
        args = parser.parse_args(argv)
    except OSError as error:  # only --help writes to standard output
        raise atomic_file.WriteError(STANDARD_OUTPUT, error.errno or errno.EIO) from error
    args.command_line = ["vexa-bench", *argv]
    return args


def main(argv=None):
    """Runs a command; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser()
    command = "compare"
    try:
        args = parse_arguments(parser, argv)
        command = args.command
        if command == "ab":
            ab.check_arguments(args.command_parser, args)
            return ab.run_ab(args)
        if command == "history":
            return history.run_history(args)
        if command == "bisect":
            return bisect_commits.run_bisect(bisect_commits.complete_arguments(args))
        timeline = timeline_arguments(parser, args)
        base, new = compared_files(args.command_parser, args)
        comparison = compare(read_results(base), read_results(new), args.alpha, args.threshold,
                             args.allow_concurrency_mismatch)
        return finish(comparison, args, args.output, timeline)
    except RefusedInput as error:
        warn(f"Error: {error}")
        return 2
    except InputError as error:
        warn(f"{program_name(command)}: {error}")
        return 2
    except atomic_file.WriteError as failure:
        return report_write_failure(failure)


def main_status(argv=None):
    """main, with argparse's exit after --help or a usage error taken as its exit status."""
    try:
        return main(argv)
    except SystemExit as ended:
        return ended.code if isinstance(ended.code, int) else 0 if ended.code is None else 2


def run_program():
    """main as a program: standard output is checked to the last byte; returns the exit status."""
    reserve_standard_streams()
    status = main_status()
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except OSError as error:
        status = report_write_failure(
            atomic_file.WriteError(STANDARD_OUTPUT, error.errno or errno.EIO))
    discard_standard_output()
    return status


if __name__ == "__main__":
    sys.exit(run_program())
