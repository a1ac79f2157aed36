#include "driver/driver.h"

#include <chrono>

#include <fmt/format.h>

#include "app/milliseconds.h"
#include "app/phase_selection.h"
#include "app/snapshot_loading.h"
#include "support/output_stream.h"
#include "support/try.h"

namespace vexa {

std::string header_line(const Arguments& arguments, uint16_t tile_count, size_t selected) {
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                     arguments.snapshot, tile_count, selected, arguments.warmup,
                     arguments.iterations, arguments.first_iteration_only ? "false" : "true");
}

DriverResult<void> run_benchmark(const Arguments& arguments, const PhaseStep& step,
                                 std::FILE* out) {
  // Checked before the snapshot is opened.
  if (arguments.iterations == 0) return std::unexpected(ErrorChain("--iterations must be nonzero"));

  VEXA_TRY(ExchangeScheduleSnapshot snapshot, load_snapshot(arguments.snapshot));
  // Every later stage, each scheduling run included, sees only the first
  // Repeat iteration's sender address: the behaviour before Repeat-aware
  // hazard checking.
  if (arguments.first_iteration_only) keep_first_iteration(snapshot);

  VEXA_TRY(const std::vector<const ExchangeScheduleProblem*> selected,
           select_phases(snapshot, arguments.phases));

  const uint16_t tile_count = snapshot.tile_count;
  // Every line is flushed as it is written: a pipe sees the phases as they
  // finish, a killed run keeps every finished line, and a run whose output
  // is lost stops at once.
  VEXA_TRY_VOID(write_output(out, header_line(arguments, tile_count, selected.size())));
  VEXA_TRY_VOID(flush_output(out));

  const auto start = std::chrono::steady_clock::now();
  for (const ExchangeScheduleProblem* problem : selected) {
    DriverResult<void> done = step(arguments, tile_count, *problem, out);
    DriverResult<void> flushed = flush_output(out);
    if (!done) return done;
    if (!flushed) return flushed;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return write_output(
      out, fmt::format("totalMs={}\n",
                       format_milliseconds(milliseconds(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)))));
}

int run_driver(const Arguments& arguments, const PhaseStep& step, std::FILE* out, std::FILE* err) {
  return exit_status(run_benchmark(arguments, step, out), out, err);
}

}  // namespace vexa
