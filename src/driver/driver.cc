#include "driver/driver.h"

#include <chrono>

#include <fmt/format.h>

#include "driver/milliseconds.h"
#include "driver/phase_selection.h"
#include "driver/snapshot_loading.h"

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

  DriverResult<ExchangeScheduleSnapshot> snapshot = load_snapshot(arguments.snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Every later stage, each scheduling run included, sees only the first
  // Repeat iteration's sender address: the behaviour before Repeat-aware
  // hazard checking.
  if (arguments.first_iteration_only) keep_first_iteration(*snapshot);

  DriverResult<std::vector<const ExchangeScheduleProblem*>> selected =
      select_phases(*snapshot, arguments.phases);
  if (!selected) return std::unexpected(std::move(selected.error()));

  const uint16_t tile_count = snapshot->tile_count;
  fmt::print(out, "{}", header_line(arguments, tile_count, selected->size()));
  // The phases may run for a long time or end the run; the header is out
  // before they start.
  std::fflush(out);

  const auto start = std::chrono::steady_clock::now();
  for (const ExchangeScheduleProblem* problem : *selected) {
    DriverResult<void> done = step(arguments, tile_count, *problem, out);
    if (!done) return done;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fmt::print(out, "totalMs={}\n",
             format_milliseconds(
                 milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  return {};
}

int run_driver(const Arguments& arguments, const PhaseStep& step, std::FILE* out, std::FILE* err) {
  DriverResult<void> done = run_benchmark(arguments, step, out);
  std::fflush(out);
  if (done) return 0;
  fmt::print(err, "Error: {}\n", done.error().long_form());
  std::fflush(err);
  return 1;
}

}  // namespace vexa
