#include "explore/explore_run.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/phase_selection.h"
#include "app/snapshot_loading.h"
#include "explore/exploration_report.h"
#include "explore/interrupt_request.h"
#include "explore/phase_exploration.h"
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

// Writes an explored phase's bound and exploration lines, flushed so that a
// watcher sees each phase as it ends, and its record when records are kept.
[[nodiscard]] ProgramResult<void> report_exploration(const PhaseExploration& explored,
                                                     std::FILE* out,
                                                     std::optional<LineFile>& records) {
  VEXA_TRY_VOID(write_output(out, bound_lines(explored) + exploration_line(explored)));
  VEXA_TRY_VOID(flush_output(out));
  if (records) VEXA_TRY_VOID(records->write_line(exploration_record(explored)));
  return {};
}

}  // namespace

ProgramResult<ExploreOutcome> run_explore(const ExploreArguments& arguments, std::FILE* out,
                                          std::FILE* err, const std::atomic<bool>* interrupt) {
  VEXA_TRY(ExchangeScheduleSnapshot snapshot, load_snapshot(arguments.snapshot));
  if (arguments.first_iteration_only) keep_first_iteration(snapshot);
  VEXA_TRY(const std::vector<const ExchangeScheduleProblem*> selected,
           select_phases(snapshot, arguments.phases));

  const SearchLimits limits = search_limits(arguments, interrupt);
  const bool terminal = ::isatty(::fileno(err)) == 1;
  const TransferWidths widths =
      arguments.select_widths ? TransferWidths::Chosen : TransferWidths::AsGiven;
  // Each production schedule runs alone, before its phase's search starts
  // the jobs: it is granted every CPU of the process's affinity mask.
  const SchedulingOptions scheduling{.cpus = usable_cpus()};

  // Created before the first phase, so that a run stopped at any point
  // leaves the records of the phases it finished.
  std::optional<LineFile> records;
  if (arguments.json) {
    VEXA_TRY(LineFile created, LineFile::create(*arguments.json));
    records.emplace(std::move(created));
  }

  ExploreOutcome outcome;
  outcome.selected = selected.size();
  std::vector<PhaseExploration> explored;
  for (const ExchangeScheduleProblem* problem : selected) {
    if (interrupted(interrupt)) break;
    LoweringResult<PhaseExploration> e = [&] {
      ProgressLine progress(err, problem->phase);
      return explore_phase(snapshot.tile_count, *problem, widths, scheduling, limits,
                           [&](const SearchProgress& p) {
                             if (terminal) progress.show(p);
                           });
    }();
    if (!e) return std::unexpected(ErrorChain::from(e.error()));
    VEXA_TRY_VOID(report_exploration(*e, out, records));
    ++outcome.explored;
    outcome.last_search = e->search_end;
    explored.push_back(std::move(*e));
  }
  if (interrupted(interrupt)) outcome.end = RunEnd::Interrupted;

  if (records) VEXA_TRY_VOID(records->close());
  if (arguments.order_out)
    VEXA_TRY_VOID(write_file_atomically(*arguments.order_out, order_document(explored)));
  return outcome;
}

std::string interruption_message(const ExploreOutcome& outcome) {
  std::string message = fmt::format("interrupted: {} of {} {} explored", outcome.explored,
                                    outcome.selected, outcome.selected == 1 ? "phase" : "phases");
  if (outcome.explored > 0 && outcome.last_search == SearchEnd::Interrupted)
    message +=
        outcome.explored == 1 ? ", its search cut short" : ", the last one's search cut short";
  return message;
}

int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err) {
  const InterruptCatcher catcher;
  ProgramResult<ExploreOutcome> done = run_explore(arguments, out, err, &interrupt_request());
  if (!done) return exit_status(std::unexpected(std::move(done.error())), out, err);
  if (done->end == RunEnd::Completed) return exit_status({}, out, err);
  // Interrupted: the output so far must have arrived all the same.
  if (const int flushed = exit_status({}, out, err); flushed != 0) return flushed;
  report_failure(ErrorChain(interruption_message(*done)), err);
  return kInterruptedExitStatus;
}

}  // namespace vexa
