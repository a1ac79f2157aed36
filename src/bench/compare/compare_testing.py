"""What the tests of compare.py share: the fixtures, record edits and in-process runs."""

import contextlib
import copy
import io
import json
import os
import re
import resource
import tempfile
import unittest
from pathlib import Path

import compare

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
SCRIPT = HERE / "compare.py"
ALPHA = "snapshots/alpha.json"
BETA = "snapshots/beta.json"
GAMMA_ERROR = "phase 4: transfer 2 has no destinations"


def fixture(name):
    """The records of a fixture result file."""
    return [json.loads(line) for line in (FIXTURES / name).read_text().splitlines()]


def scaled(records, factor):
    """A copy of `records` with every timing multiplied by `factor`."""
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] == "phase":
            for name, values in record["samples"].items():
                record["samples"][name] = [value * factor for value in values]
    return records


def with_reference(records, drift=1.0, late_drift=None):
    """A copy of `records` whose phases carry one machine reference sample per timed run.

    The reference and the timings are both multiplied by `drift`; with
    `late_drift` the second half of each phase's runs by that instead, as when
    the machine changes speed in the middle of a phase.
    """
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] != "phase":
            continue
        count = len(record["samples"]["schedule_codegen_ms"])
        factors = [drift if late_drift is None or i < count // 2 else late_drift
                   for i in range(count)]
        record["reference_ms"] = [(4.0 + 0.01 * (i % 3)) * f for i, f in enumerate(factors)]
        for name, values in record["samples"].items():
            record["samples"][name] = [v * f for v, f in zip(values, factors)]
    return records


def run_main(*argv, stdout=None):
    """compare.main_status in-process: (exit status, standard output, standard error)."""
    out = io.StringIO() if stdout is None else stdout
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()) as err:
        status = compare.main_status(list(argv))
    return status, out.getvalue() if stdout is None else "", err.getvalue()


class FailingStream(io.StringIO):
    """Standard output whose writes fail with one error number."""

    def __init__(self, number):
        super().__init__()
        self.number = number

    def write(self, text):
        raise OSError(self.number, os.strerror(self.number))


@contextlib.contextmanager
def address_space_headroom(extra_bytes):
    """Limits this process's address space to what it maps now plus `extra_bytes`."""
    status = Path("/proc/self/status").read_text()
    mapped = int(re.search(r"^VmSize:\s+(\d+) kB", status, re.M).group(1)) * 1024
    old = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra_bytes, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, old)


def find_phase(records, snapshot, phase, options=""):
    """The phase record of `snapshot`, `phase` and `options`."""
    return next(r for r in records if r["record"] == "phase" and
                (r["snapshot"], r["phase"], r["options"]) == (snapshot, phase, options))


class TempFolder(unittest.TestCase):
    """A test with a fresh temporary folder and a way to write result files into it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="vexa-compare-test-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def write(self, name, records, text_after=""):
        """Writes records as a result file (then `text_after` verbatim); returns its path."""
        path = self.folder / name
        path.write_text("".join(json.dumps(r) + "\n" for r in records) + text_after)
        return str(path)

    def compare_records(self, base, new, **options):
        """The comparison of two record lists."""
        return compare.compare(compare.read_results(self.write("base.jsonl", base)),
                               compare.read_results(self.write("new.jsonl", new)), **options)


def with_rounds(records, factors, per_round, sha_base=""):
    """Phase records of `records` re-timed over rounds: `per_round` samples in each round, every
    sample of round r its phase's first sample times factors[r] (times a small spread).

    The machine's drift from round to round is `factors`; `sample_rounds` names the rounds.
    """
    records = copy.deepcopy(records)
    for record in records:
        if record["record"] != "phase":
            continue
        first = record["samples"]["schedule_codegen_ms"][0]
        samples, rounds = [], []
        for r, factor in enumerate(factors):
            samples += [first * factor * (1 + 0.001 * (i % 5)) for i in range(per_round)]
            rounds += [r] * per_round
        record["samples"]["schedule_codegen_ms"] = samples
        record["sample_rounds"] = rounds
    return records


def without_rounds(records):
    """A copy of `records` with no `sample_rounds`: one round per sample."""
    records = copy.deepcopy(records)
    for record in records:
        record.pop("sample_rounds", None)
    return records
