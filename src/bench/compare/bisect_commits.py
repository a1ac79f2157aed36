"""`vexa-bench bisect`: the first commit between GOOD and BAD whose results changed.

    vexa-bench bisect GOOD BAD CORPUS... --outputs | --quality | --speed [--budget T] [--repo DIR]

The commits of `git rev-list --first-parent GOOD..BAD` are searched by
halving, each one built (once per commit and build options, in ab's cache)
with the options of the current build and judged against GOOD: outputs and
quality by the result files of one run on the corpus, speed by ab's
interleaved rounds. The search is done here rather than by `git bisect`, so
that no bisect state is ever written and a step that cannot be decided ends
the search with the range still open instead of a guess.
"""

from __future__ import annotations

import argparse
import dataclasses
import enum
import os
import tempfile

import ab
import compare


class Question(enum.Enum):
    """What a step looks at."""

    OUTPUTS = "outputs"
    QUALITY = "quality"
    SPEED = "speed"


class Verdict(enum.Enum):
    """A commit against GOOD."""

    SAME = "like GOOD"
    CHANGED = "changed"
    UNSURE = "unsure"


@dataclasses.dataclass
class Step:
    """One judged commit: its verdict and the phases that show a change (report lines)."""

    commit: str
    verdict: Verdict
    phases: list
    note: str = ""


@dataclasses.dataclass
class Outcome:
    """Where the search ended: the first changed commit, or the range it could not split."""

    first: str | None      # the first changed commit, when found
    unsplit: list          # commits still open, oldest first, when a step was unsure
    steps: list            # Steps in the order they were judged
    no_change: bool = False  # BAD itself is like GOOD


def first_parent_commits(source, good, bad):
    """The commits after GOOD up to BAD along first parents, oldest first."""
    good_commit, bad_commit = ab.resolve_commit(source, good), ab.resolve_commit(source, bad)
    try:
        ab.git(source, "merge-base", "--is-ancestor", good_commit, bad_commit)
    except compare.InputError as error:
        raise compare.InputError(f"{good} is not an ancestor of {bad}") from error
    listed = ab.git(source, "rev-list", "--first-parent", "--reverse",
                    f"{good_commit}..{bad_commit}")
    commits = listed.split()
    if not commits:
        raise compare.InputError(f"no commits between {good} and {bad}")
    return good_commit, commits


def search(commits, judge, bad_known=False):
    """Halves `commits` (oldest first, the last assumed changed) with `judge(commit)` -> Step.

    The last commit is judged only when every earlier one is like GOOD (or
    first, with `bad_known`, as speed needs both ends measured). An unsure
    step stops the search with the range it left open.
    """
    steps = []
    low, high = -1, len(commits) - 1  # low is like GOOD (-1: GOOD), high changed
    high_judged = bad_known
    while high - low > 1:
        middle = (low + high) // 2
        step = judge(commits[middle])
        steps.append(step)
        if step.verdict is Verdict.UNSURE:
            return Outcome(None, commits[low + 1:high + 1], steps)
        if step.verdict is Verdict.CHANGED:
            high, high_judged = middle, True
        else:
            low = middle
    if not high_judged:
        step = judge(commits[high])
        steps.append(step)
        if step.verdict is Verdict.UNSURE:
            return Outcome(None, commits[high:high + 1], steps)
        if step.verdict is Verdict.SAME:
            return Outcome(None, [], steps, no_change=True)
    return Outcome(commits[high], [], steps)


# --- Judging a step -------------------------------------------------------------

def output_lines(entries):
    """Report lines of the output entries that are not unchanged."""
    return [f"{e.snapshot} phase {compare.phase_text(e.phase)} {compare.options_text(e.options)}: "
            f"{e.status}" + (f" ({e.detail})" if e.detail else "")
            for e in entries if e.status not in compare.UNCHANGED_STATUSES]


def quality_lines(quality):
    """Report lines of the phases whose horizon differs."""
    return [f"{e.snapshot} phase {e.phase} {compare.options_text(e.options)}: horizon "
            f"{e.base_horizon} -> {e.new_horizon}"
            for e in quality.entries if e.base_horizon != e.new_horizon]


def judge_results(question, good, new):
    """(verdict, phase lines) of a commit's result file against GOOD's: exact outputs, or any
    horizon that differs."""
    if question is Question.OUTPUTS:
        lines = output_lines(compare.compare_outputs(good, new))
    else:
        lines = quality_lines(compare.compare_quality(good, new))
    return (Verdict.CHANGED if lines else Verdict.SAME), lines


def changed_phases(paired):
    """{(snapshot, options, phase): verdict} of the phases ab's paired rounds judge changed."""
    return {(snapshot, options, phase): p.verdict for snapshot, options, phase, p in paired
            if p.verdict in ("slower", "faster")}


def speed_lines(changes):
    """Report lines of the phases judged slower or faster."""
    return [f"{snapshot} phase {phase} {compare.options_text(options)}: {verdict}"
            for (snapshot, options, phase), verdict in sorted(changes.items())]


@dataclasses.dataclass
class Runner:
    """Builds commits and runs them on the corpus; what the command line chose."""

    builder: ab.Builder
    snapshots: list
    args: argparse.Namespace
    measure_pair: object = None  # (base binary, new binary) -> Measured; ab's rounds by default
    folder: str = dataclasses.field(default_factory=lambda: tempfile.mkdtemp(prefix="vexa-bisect-"))
    results: dict = dataclasses.field(default_factory=dict)  # commit -> compare.Results

    def binary(self, commit):
        """The vexa-tests of a commit, built unless cached."""
        return str(self.builder.binary(commit)[0])

    def units(self):
        """(snapshot, options) pairs run at each step."""
        return [(s, o) for s in self.snapshots for o in (self.args.options or [""])]

    def result_file(self, commit):
        """The result file of one run of a commit on the corpus, written once per commit."""
        if commit in self.results:
            return self.results[commit]
        binary = self.binary(commit)
        sides = {"base": {}}
        for unit in self.units():
            reports, error = ab.run_tests(binary, unit[0], unit[1], self.args.phase, self.args)
            sides["base"][unit] = error if error is not None else {}
            if error is None:
                ab.record_run(sides["base"][unit], reports, 1)
        measured = ab.Measured(sides, 1, "one run", 0.0)
        build = ab.options_build(ab.Build(binary, commit, "unknown", commit, False),
                                 self.builder.options)
        path = os.path.join(self.folder, f"{commit}.jsonl")
        ab.write_records(path, ab.ab_records(build, measured, "base", self.args, self.snapshots,
                                             self.args.options or [""], os.getloadavg()))
        self.results[commit] = compare.read_results(path)
        return self.results[commit]

    def rounds(self, base_commit, new_commit):
        """ab's paired verdicts of `new_commit` against `base_commit`, with --budget."""
        binaries = {"base": self.binary(base_commit), "new": self.binary(new_commit)}
        if self.measure_pair is not None:
            measured = self.measure_pair(binaries["base"], binaries["new"])
        else:
            def measure(side, snapshot, options, phases):
                return ab.run_tests(binaries[side], snapshot, options, phases or self.args.phase,
                                    self.args)
            measured = ab.run_rounds(self.units(), self.plan(), measure)
        return changed_phases(ab.paired_results(measured, self.plan()))

    def plan(self):
        """ab's Plan for one speed comparison."""
        return ab.Plan(ab.DEFAULT_ROUNDS, self.args.budget, self.args.threshold, self.args.alpha)


def results_judge(runner, question, good):
    """judge(commit) of outputs or quality against GOOD's result file."""
    def judge(commit):
        verdict, lines = judge_results(question, runner.result_file(good),
                                       runner.result_file(commit))
        return Step(commit, verdict, lines)
    return judge


def speed_judge(runner, good, bad, ends):
    """judge(commit) of speed: changed when some phase that changed between the ends changes
    the same way against GOOD, like GOOD when one changes against BAD, else unsure."""
    def judge(commit):
        against_good = runner.rounds(good, commit)
        shown = {key: v for key, v in against_good.items() if ends.get(key) == v}
        if shown:
            return Step(commit, Verdict.CHANGED, speed_lines(shown))
        against_bad = runner.rounds(bad, commit)
        if any(key in ends for key in against_bad):
            return Step(commit, Verdict.SAME, [], "differs from BAD")
        return Step(commit, Verdict.UNSURE, [],
                    "no change against GOOD or BAD at the budget")
    return judge


def builds_line(built, used):
    """How many commits the search built and how many it found in the cache."""
    return f"builds: {used} commits, {built} built, {used - built} found in the cache"


# --- Report -----------------------------------------------------------------------

def subject(source, commit):
    """"1a2b3c4d5e6f Subject line" of a commit."""
    return ab.git(source, "log", "-1", "--format=%h %s", "--abbrev=12", commit)


def step_line(source, step):
    """One line of the steps list."""
    note = f" ({step.note})" if step.note else ""
    return f"  {subject(source, step.commit)}: {step.verdict.value}{note}"


def report(source, question, commits, outcome, built, used):
    """The bisection's report as text."""
    lines = [f"bisect {question.value}: {len(commits)} commits after GOOD along first parents; "
             f"{len(outcome.steps)} steps"]
    lines += [step_line(source, step) for step in outcome.steps]
    if outcome.first is not None:
        step = next(s for s in outcome.steps if s.commit == outcome.first) \
            if any(s.commit == outcome.first for s in outcome.steps) else None
        lines.append(f"first changed commit: {subject(source, outcome.first)}")
        lines.append(f"  full hash {outcome.first}")
        if step is not None and step.phases:
            lines.append(f"  phases that show it ({len(step.phases)}):")
            lines += [f"    {line}" for line in step.phases]
    elif outcome.no_change:
        lines.append(f"no change: BAD is like GOOD in {question.value}")
    else:
        lines.append(f"could not split {len(outcome.unsplit)} commits, the first change is one "
                     "of them:")
        lines += [f"  {subject(source, commit)}" for commit in outcome.unsplit]
    lines.append(builds_line(built, used))
    return "\n".join(lines) + "\n"


# --- The command ---------------------------------------------------------------

def run_bisect(args, current=None, builder=None, measure_pair=None):
    """The bisect command: searches, prints the report; 0 when the first commit is found."""
    question = Question(args.question)
    current = current or ab.find_current_build()
    if current is None:
        raise compare.InputError("bisect needs the build folder of this checkout: run it as "
                                 "build/src/bench/vexa-bench")
    source = args.repo or current.source
    builder = builder or ab.Builder(source, current.options, jobs=args.build_jobs)
    good, commits = first_parent_commits(source, args.good, args.bad)
    runner = Runner(builder, ab.find_snapshots(args.corpus), args, measure_pair)
    used = set()
    original_binary = runner.binary

    def counted_binary(commit):
        used.add(commit)
        return original_binary(commit)
    runner.binary = counted_binary

    if question is Question.SPEED:
        if args.budget is None:
            args.budget = ab.DEFAULT_BUDGET_SECONDS
        ends = runner.rounds(good, commits[-1])
        if not ends:
            compare.write_output(
                f"bisect speed: BAD is not judged slower or faster than GOOD within "
                f"{ab.duration_text(args.budget)}; nothing to bisect\n"
                f"{builds_line(len(builder.built), len(used))}\n")
            return 1
        outcome = search(commits, speed_judge(runner, good, commits[-1], ends), bad_known=True)
        outcome.steps.insert(0, Step(commits[-1], Verdict.CHANGED, speed_lines(ends), "BAD"))
    else:
        outcome = search(commits, results_judge(runner, question, good))
    compare.write_output(report(source, question, commits, outcome, len(builder.built),
                                len(used)))
    return 0 if outcome.first is not None else 1


def add_parser(commands, shared):
    """Adds the bisect command to vexa-bench's comparison commands."""
    bisect = commands.add_parser(
        "bisect", parents=[shared], help="find the first commit whose results changed",
        usage="vexa-bench bisect GOOD BAD CORPUS... --outputs | --quality | --speed "
              "[--budget T] [--repo DIR] [options]",
        description="Searches the commits after GOOD up to BAD along first parents by halving. "
                    "Each commit is built once per commit and build options (cached under "
                    "$XDG_CACHE_HOME/vexa-bench/builds) with the options of this build, and "
                    "judged against GOOD: --outputs by any result field, --quality by any "
                    "horizon, --speed by ab's paired rounds within --budget (a step judged "
                    "neither against GOOD nor against BAD is unsure and ends the search). The "
                    "repository's checkout, branch and bisect state are left as they are.")
    bisect.add_argument("good", metavar="GOOD", help="a commit with the old results")
    bisect.add_argument("bad", metavar="BAD", help="a later commit with the new results")
    bisect.add_argument("corpus", metavar="CORPUS", nargs="+",
                        help="snapshots, or folders searched for *.json")
    which = bisect.add_mutually_exclusive_group(required=True)
    for question in Question:
        which.add_argument(f"--{question.value}", dest="question", action="store_const",
                           const=question.value, help=f"bisect a change of {question.value}")
    bisect.add_argument("--budget", type=ab.parse_duration, default=None, metavar="TIME",
                        help="time of each speed comparison, e.g. 90s, 10m (default "
                             f"{ab.duration_text(ab.DEFAULT_BUDGET_SECONDS)})")
    bisect.add_argument("--repo", metavar="DIR",
                        help="the repository (default this build's source)")
    bisect.add_argument("--iterations", type=compare.positive_int, default=None,
                        help="vexa-tests --iterations (default 1, or 3 with --speed)")
    bisect.add_argument("--warmup", type=compare.non_negative(int), default=None,
                        help="vexa-tests --warmup (default 0, or 1 with --speed)")
    bisect.add_argument("--options", action="append", default=[], metavar="OPTIONS",
                        help='an option set, e.g. --options=--select-widths; repeat for more')
    bisect.add_argument("--phase", action="append", default=[], type=compare.non_negative(int),
                        metavar="ID", help="restrict to this phase; repeat for more")
    bisect.add_argument("--build-jobs", type=compare.positive_int, default=ab.DEFAULT_BUILD_JOBS,
                        metavar="N", help=f"compile jobs of a build (default "
                                          f"{ab.DEFAULT_BUILD_JOBS})")
    bisect.set_defaults(command_parser=bisect)
    return bisect


def complete_arguments(args):
    """Fills the defaults that depend on the question: outputs need one timed run only."""
    speed = args.question == Question.SPEED.value
    if args.iterations is None:
        args.iterations = 3 if speed else 1
    if args.warmup is None:
        args.warmup = 1 if speed else 0
    return args
