#include "explore/explore_run.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/phase_selection.h"
#include "app/snapshot_discovery.h"
#include "app/snapshot_loading.h"
#include "explore/corpus_summary.h"
#include "explore/exploration_report.h"
#include "explore/interrupt_request.h"
#include "explore/json_text.h"
#include "explore/phase_exploration.h"
#include "explore/phase_shape.h"
#include "scheduling/scheduling_options.h"
#include "support/atomic_file.h"
#include "support/line_file.h"
#include "support/output_stream.h"
#include "support/try.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

// The exit status of a run stopped by SIGINT, as a shell reports one.
constexpr int kInterruptedExitStatus = 128 + SIGINT;

// The exit status of a usage error, as the parser's.
constexpr int kUsageExitStatus = 2;

[[nodiscard]] bool interrupted(const std::atomic<bool>* interrupt) {
  return interrupt != nullptr && interrupt->load(std::memory_order_relaxed);
}

// The progress line of a phase's search on a terminal. It is written on a
// best-effort basis, failures ignored: it must neither fail the run nor throw
// from the search's threads. Once the search is over the line is ended, so
// that what follows on the terminal (an error line) starts on a line of its own.
class ProgressLine {
 public:
  ProgressLine(std::FILE* err, ExchangePhaseId phase) : err_(err), phase_(phase) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) std::fputs("\n", err_);
  }

  void show(const SearchProgress& p) {
    const double rate = p.seconds > 0 ? static_cast<double>(p.evaluations) / p.seconds : 0;
    const std::string line =
        fmt::format("\rphase={} best={} bound={} evaluations={} evaluationsPerSecond={:.0f}   ",
                    phase_, p.best_horizon, p.target, p.evaluations, rate);
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    shown_ = true;
  }

 private:
  std::FILE* err_;
  ExchangePhaseId phase_;
  bool shown_ = false;
};

// The search's limits from the options: `--jobs 0` asks for a job per
// hardware thread.
[[nodiscard]] SearchLimits search_limits(const ExploreArguments& arguments,
                                         const std::atomic<bool>* interrupt) {
  SearchLimits limits;
  limits.jobs = arguments.jobs != 0 ? arguments.jobs
                                    : std::max<size_t>(1, std::thread::hardware_concurrency());
  limits.seed = arguments.seed;
  limits.evaluations = arguments.evaluations;
  limits.time = std::chrono::seconds(arguments.seconds);
  limits.interrupt = interrupt;
  return limits;
}

// Everything a run carries from phase to phase.
struct RunState {
  const ExploreArguments& arguments;
  const ExploreCorpus& corpus;
  std::FILE* out;
  std::FILE* err;
  const std::atomic<bool>* interrupt;
  SearchLimits limits;
  bool terminal = false;
  TransferWidths widths = TransferWidths::AsGiven;
  SchedulingOptions scheduling;
  /// The --json file, when records are kept.
  std::optional<LineFile> records;
  /// The phases explored, kept for --order-out only.
  std::vector<PhaseExploration> explored;
  /// The phases explored as the summary counts them, kept for it only.
  std::vector<SummarizedPhase> summarized;
  ExploreOutcome outcome;
};

[[nodiscard]] bool wants_summary(const ExploreArguments& arguments) {
  return arguments.summary || arguments.summary_json.has_value();
}

// What ended a snapshot's run before its end: its load, its phase selection
// or one of its phases.
struct SnapshotFailure {
  /// The phase that failed, if one did.
  std::optional<ExchangePhaseId> phase;
  ErrorChain error;
};

// `record` (a JSON object) with the snapshot's path as its first key.
[[nodiscard]] std::string named_record(std::string_view path, const std::string& record) {
  return "{\"snapshot\":" + json_string(path) + "," + record.substr(1);
}

// Writes an explored phase's bound and exploration lines, flushed so that a
// watcher sees each phase as it ends, and its record when records are kept.
[[nodiscard]] ProgramResult<void> report_exploration(RunState& state, std::string_view path,
                                                     const PhaseExploration& explored) {
  VEXA_TRY_VOID(write_output(
      state.out, bound_lines(explored) + exploration_line(explored) + critical_line(explored)));
  VEXA_TRY_VOID(flush_output(state.out));
  if (!state.records) return {};
  std::string record = exploration_record(explored);
  if (state.corpus.naming == SnapshotNaming::Named) record = named_record(path, record);
  return state.records->write_line(record);
}

// Creates the --json file unless it is there or not asked for: before the
// first phase, so that a run stopped at any point leaves the records of the
// phases it finished.
[[nodiscard]] ProgramResult<void> open_records(RunState& state) {
  if (!state.arguments.json || state.records) return {};
  VEXA_TRY(LineFile created, LineFile::create(*state.arguments.json));
  state.records.emplace(std::move(created));
  return {};
}

// Explores the selected phases of the snapshot at `path`. A failure of the
// snapshot itself is the value; a failure to write is the error.
[[nodiscard]] ProgramResult<std::optional<SnapshotFailure>> explore_snapshot(
    RunState& state, const std::string& path) {
  const ExploreArguments& arguments = state.arguments;
  std::expected<ExchangeScheduleSnapshot, ErrorChain> loaded = load_snapshot(path);
  if (!loaded) return SnapshotFailure{std::nullopt, std::move(loaded.error())};
  ExchangeScheduleSnapshot& snapshot = *loaded;
  if (arguments.first_iteration_only) keep_first_iteration(snapshot);
  std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> selected =
      select_phases(snapshot, arguments.phases);
  if (!selected) return SnapshotFailure{std::nullopt, std::move(selected.error())};

  VEXA_TRY_VOID(open_records(state));
  state.outcome.selected += selected->size();
  size_t explored = 0;
  for (const ExchangeScheduleProblem* problem : *selected) {
    if (interrupted(state.interrupt)) break;
    LoweringResult<PhaseExploration> e = [&] {
      ProgressLine progress(state.err, problem->phase);
      return explore_phase(snapshot.tile_count, *problem, state.widths, state.scheduling,
                           state.limits, [&](const SearchProgress& p) {
                             if (state.terminal) progress.show(p);
                           });
    }();
    if (!e) return SnapshotFailure{problem->phase, ErrorChain::from(e.error())};
    std::optional<PhaseShape> shape;
    if (wants_summary(arguments)) {
      const LoweringResult<PhaseShape> shaped = phase_shape(snapshot.tile_count, *problem);
      if (!shaped) return SnapshotFailure{problem->phase, ErrorChain::from(shaped.error())};
      shape = *shaped;
    }
    VEXA_TRY_VOID(report_exploration(state, path, *e));
    ++explored;
    ++state.outcome.explored;
    state.outcome.last_search = e->search_end;
    if (shape) state.summarized.push_back(summarized_phase(*shape, *e));
    if (arguments.order_out) state.explored.push_back(std::move(*e));
  }
  if (explored == selected->size()) ++state.outcome.finished_snapshots;
  return std::nullopt;
}

// "vexa-explore: c/a.json phase 3: outer: cause", on one line whatever the
// messages hold.
[[nodiscard]] std::string failure_line(std::string_view path, const SnapshotFailure& failure) {
  std::string line = fmt::format("vexa-explore: {}", path);
  if (failure.phase) line += fmt::format(" phase {}", *failure.phase);
  for (const std::string& message : failure.error.messages()) line += ": " + message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line + "\n";
}

// The summary over the phases explored, on standard output and into its file.
[[nodiscard]] ProgramResult<void> write_summary(const RunState& state) {
  const ExploreArguments& arguments = state.arguments;
  if (!wants_summary(arguments)) return {};
  const CorpusSummary summary = summarize_corpus(state.summarized, state.corpus.paths.size(),
                                                 state.outcome.failed_snapshots.size());
  if (arguments.summary) {
    VEXA_TRY_VOID(write_output(state.out, summary_lines(summary)));
    VEXA_TRY_VOID(flush_output(state.out));
  }
  if (arguments.summary_json)
    VEXA_TRY_VOID(write_file_atomically(*arguments.summary_json, summary_records(summary)));
  return {};
}

[[nodiscard]] std::string joined_paths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

}  // namespace

ExploreCorpus explore_corpus(const std::vector<std::string>& given) {
  namespace fs = std::filesystem;
  ExploreCorpus corpus{find_snapshots(given), SnapshotNaming::Unnamed};
  std::error_code error;
  const bool folder = std::any_of(given.begin(), given.end(), [&](const std::string& path) {
    return fs::is_directory(path, error);
  });
  if (given.size() > 1 || folder) corpus.naming = SnapshotNaming::Named;
  return corpus;
}

std::optional<std::string> refuse_corpus(const ExploreCorpus& corpus,
                                         const ExploreArguments& arguments) {
  if (corpus.paths.empty())
    return fmt::format("no snapshot (*.json) found in {}", joined_paths(arguments.snapshots));
  if (corpus.naming == SnapshotNaming::Named && arguments.order_out)
    return std::string("--order-out needs a single snapshot file");
  return std::nullopt;
}

ProgramResult<ExploreOutcome> run_explore(const ExploreArguments& arguments,
                                          const ExploreCorpus& corpus, std::FILE* out,
                                          std::FILE* err, const std::atomic<bool>* interrupt) {
  RunState state{
      .arguments = arguments,
      .corpus = corpus,
      .out = out,
      .err = err,
      .interrupt = interrupt,
      .limits = search_limits(arguments, interrupt),
      .terminal = ::isatty(::fileno(err)) == 1,
      .widths = arguments.select_widths ? TransferWidths::Chosen : TransferWidths::AsGiven,
      // Each production schedule runs alone, before its phase's search
      // starts the jobs: it is granted every CPU of the process's affinity mask.
      .scheduling = SchedulingOptions{.cpus = usable_cpus()},
      .records = std::nullopt,
      .explored = {},
      .summarized = {},
      .outcome = {},
  };
  state.outcome.naming = corpus.naming;
  state.outcome.snapshots = corpus.paths.size();

  // A corpus's records are there from the start, whatever its first
  // snapshots do.
  if (corpus.naming == SnapshotNaming::Named) VEXA_TRY_VOID(open_records(state));

  for (const std::string& path : corpus.paths) {
    if (interrupted(interrupt)) break;
    if (corpus.naming == SnapshotNaming::Named) {
      VEXA_TRY_VOID(write_output(out, fmt::format("snapshot={}\n", path)));
      VEXA_TRY_VOID(flush_output(out));
    }
    VEXA_TRY(std::optional<SnapshotFailure> failure, explore_snapshot(state, path));
    if (!failure) continue;
    state.outcome.failed_snapshots.push_back(path);
    // One snapshot's failure is the run's; a corpus goes on past it.
    if (corpus.naming == SnapshotNaming::Unnamed) {
      VEXA_TRY_VOID(write_summary(state));
      return std::unexpected(std::move(failure->error));
    }
    std::fputs(failure_line(path, *failure).c_str(), err);
    std::fflush(err);
  }
  if (interrupted(interrupt)) state.outcome.end = RunEnd::Interrupted;

  if (state.records) VEXA_TRY_VOID(state.records->close());
  if (arguments.order_out)
    VEXA_TRY_VOID(write_file_atomically(*arguments.order_out, order_document(state.explored)));
  VEXA_TRY_VOID(write_summary(state));
  return std::move(state.outcome);
}

std::string interruption_message(const ExploreOutcome& outcome) {
  const bool cut_short = outcome.explored > 0 && outcome.last_search == SearchEnd::Interrupted;
  if (outcome.naming == SnapshotNaming::Named) {
    std::string message = fmt::format("interrupted: {} of {} snapshots and {} {} explored",
                                      outcome.finished_snapshots, outcome.snapshots,
                                      outcome.explored, outcome.explored == 1 ? "phase" : "phases");
    if (cut_short) message += ", the last phase's search cut short";
    const size_t failed = outcome.failed_snapshots.size();
    if (failed > 0)
      message += fmt::format("; {} {} failed: {}", failed, failed == 1 ? "snapshot" : "snapshots",
                             joined_paths(outcome.failed_snapshots));
    return message;
  }
  std::string message = fmt::format("interrupted: {} of {} {} explored", outcome.explored,
                                    outcome.selected, outcome.selected == 1 ? "phase" : "phases");
  if (cut_short)
    message +=
        outcome.explored == 1 ? ", its search cut short" : ", the last one's search cut short";
  return message;
}

std::string failed_snapshots_message(const ExploreOutcome& outcome) {
  return fmt::format("{} of {} snapshots failed: {}", outcome.failed_snapshots.size(),
                     outcome.snapshots, joined_paths(outcome.failed_snapshots));
}

int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err) {
  const ExploreCorpus corpus = explore_corpus(arguments.snapshots);
  if (const std::optional<std::string> refused = refuse_corpus(corpus, arguments)) {
    report_failure(ErrorChain(*refused), err);
    return kUsageExitStatus;
  }
  const InterruptCatcher catcher;
  ProgramResult<ExploreOutcome> done =
      run_explore(arguments, corpus, out, err, &interrupt_request());
  if (!done) return exit_status(std::unexpected(std::move(done.error())), out, err);
  if (done->end == RunEnd::Completed) {
    if (done->failed_snapshots.empty()) return exit_status({}, out, err);
    return exit_status(std::unexpected(ErrorChain(failed_snapshots_message(*done))), out, err);
  }
  // Interrupted: the output so far must have arrived all the same.
  if (const int flushed = exit_status({}, out, err); flushed != 0) return flushed;
  report_failure(ErrorChain(interruption_message(*done)), err);
  return kInterruptedExitStatus;
}

}  // namespace vexa
