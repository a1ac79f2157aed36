/*
 * Turns accepted arguments into per-phase report lines and optional files. One set of search
 * limits, built once, serves each selected phase in turn, and each result goes two ways: its lines
 * are printed at once, while its record and the exploration itself are collected for the end. A
 * failure at any stage returns early as an error, which explore_main turns into an exit status.
 */
#include "explore/explore_run.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/phase_selection.h"
#include "app/snapshot_loading.h"
#include "explore/exploration_report.h"
#include "explore/phase_exploration.h"
#include "explore/text_file.h"

namespace vexa {

ProgramResult<void> run_explore(const ExploreArguments& arguments, std::FILE* out, std::FILE* err) {
  // Zero jobs means one per hardware thread; hardware_concurrency may itself return 0 when the
  // count is unknown, hence the floor of 1.
  const size_t jobs = arguments.jobs != 0
                          ? arguments.jobs
                          : std::max<size_t>(1, std::thread::hardware_concurrency());
  ProgramResult<ExchangeScheduleSnapshot> snapshot = load_snapshot(arguments.snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Trims the snapshot in place, so it has to come before select_phases hands out pointers to
  // problems.
  if (arguments.first_iteration_only) keep_first_iteration(*snapshot);
  ProgramResult<std::vector<const ExchangeScheduleProblem*>> selected =
      select_phases(*snapshot, arguments.phases);
  if (!selected) return std::unexpected(std::move(selected.error()));

  SearchLimits limits;
  limits.jobs = jobs;
  limits.seed = arguments.seed;
  limits.evaluations = arguments.evaluations;
  limits.time = std::chrono::seconds(arguments.seconds);
  const bool terminal = ::isatty(::fileno(err)) == 1;
  const WidthSelection widths = arguments.select_widths ? WidthSelection::On : WidthSelection::Off;

  std::vector<PhaseExploration> explored;
  std::string records;
  for (const ExchangeScheduleProblem* problem : *selected) {
    bool shown = false;
    auto progress = [&](const SearchProgress& p) {
      if (!terminal) return;
      const double rate = p.seconds > 0 ? static_cast<double>(p.evaluations) / p.seconds : 0;
      fmt::print(err, "\rphase={} best={} bound={} evaluations={} evaluationsPerSecond={:.0f}   ",
                 problem->phase, p.best_horizon, p.target, p.evaluations, rate);
      std::fflush(err);
      shown = true;
    };
    LoweringResult<PhaseExploration> e =
        explore_phase(snapshot->tile_count, *problem, widths, limits, progress);
    // Progress redraws one line with a carriage return and leaves the cursor on it, so a drawn
    // line is ended before results or an error follow.
    if (shown) fmt::print(err, "\n");
    if (!e) return std::unexpected(ErrorChain::from(e.error()));
    fmt::print(out, "{}{}", bound_lines(*e), exploration_line(*e));
    std::fflush(out);
    records += exploration_record(*e);
    explored.push_back(std::move(*e));
  }

  // Reached only once every selected phase has succeeded, so a failed phase leaves both files
  // unwritten.
  if (arguments.json)
    if (auto written = write_text_file(*arguments.json, records); !written) return written;
  if (arguments.order_out)
    if (auto written = write_text_file(*arguments.order_out, order_document(explored)); !written)
      return written;
  return {};
}

int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err) {
  return exit_status(run_explore(arguments, out, err), out, err);
}

}  // namespace vexa
