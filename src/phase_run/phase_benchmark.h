#pragma once
// The benchmark of one selected phase: warm-up runs, timed runs with the
// schedule and its validation timed apart, the determinism check and the
// optional tile dump. It returns what it measured; `vexa-tests` prints a
// report line from it, `vexa-bench` a result record.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/arguments.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// Minimum, median, 95th percentile and maximum of a sorted duration list (ms).
struct DurationStatistics {
  double minimum = 0;
  double median = 0;
  double p95 = 0;
  double maximum = 0;
};

/// The value at the p-th percentile of `sorted` by the rank rule
/// rank = ceil(n * p / 100) clamped to 1..n.
[[nodiscard]] double percentile(std::span<const double> sorted, unsigned p);

/// Statistics of an ascending, non-empty list.
[[nodiscard]] DurationStatistics duration_statistics(std::span<const double> sorted);

/// Durations a list has room for before the first timed run; a run of more
/// iterations grows its lists as it goes.
inline constexpr size_t kReservedDurations = 1024;

/// An empty list for the durations of `count` timed runs, with room for at
/// most `kReservedDurations` of them. Fails with "cannot hold {count} timed
/// durations" over the system's out-of-memory text when no list can ever hold
/// `count` or the room cannot be had.
[[nodiscard]] std::expected<std::vector<double>, ErrorChain> duration_list(size_t count);

/// Appends `ms` to `list`, a list from `duration_list(count)`; fails as that
/// does when memory runs out.
[[nodiscard]] std::expected<void, ErrorChain> record_duration(std::vector<double>& list, double ms,
                                                              size_t count);

/// The determinism check's fingerprint of a result: SHA-256 over every
/// program, activity, tile horizon, receive base, repeat patch, the active
/// tiles, the phase and the horizon (not the search's statistics). Kept in
/// place of the first run's whole result, which for large phases is tens of
/// megabytes held through every later run.
using SchedulerOutputDigest = std::array<uint8_t, 32>;

/// The digest of the fields the determinism check compares.
[[nodiscard]] SchedulerOutputDigest scheduler_output_digest(const PhysicalExchangePhase& result);

/// The result fields of a report line: everything but the durations.
struct PhaseReportFields {
  ExchangePhaseId phase = 0;
  size_t transfers = 0;
  /// Destinations summed over the transfers.
  size_t destinations = 0;
  uint32_t initial_horizon_cycles = 0;
  uint32_t horizon_cycles = 0;
  uint32_t endpoint_lower_bound_cycles = 0;
  /// Horizon minus the lower bound, 0 when the bound is above the horizon.
  uint32_t lower_bound_gap_cycles = 0;
  uint32_t neighborhood_improvements = 0;
  /// Program words summed over the tiles.
  size_t row_words = 0;
  /// The longest tile program, in words.
  size_t maximum_row_words = 0;
  bool reused = false;
  uint64_t row_fingerprint = 0;

  bool operator==(const PhaseReportFields&) const = default;
};

/// The result fields of `result`, scheduled from `scheduled`.
[[nodiscard]] PhaseReportFields report_fields(const ExchangeScheduleProblem& scheduled,
                                              const PhysicalExchangePhase& result);

/// The report line of a phase (without its newline).
[[nodiscard]] std::string report_line(const PhaseReportFields& fields,
                                      const DurationStatistics& schedule,
                                      double validation_median_ms);

/// The tile dump: activity lines, then the decoded program listing.
[[nodiscard]] std::expected<std::string, ErrorChain> tile_dump(
    const ExchangeScheduleProblem& scheduled, const PhysicalExchangePhase& result, size_t tile);

/// What the benchmark of one phase measured.
struct PhaseMeasurement {
  /// The problem as scheduled: the snapshot's, or the one width selection rebuilt.
  ExchangeScheduleProblem scheduled;
  /// The last timed run's result (the determinism check made them all equal).
  PhysicalExchangePhase result;
  /// The report line's result fields, row fingerprint included.
  PhaseReportFields fields;
  /// Every timed run's schedule and code generation time, in run order (ms).
  std::vector<double> schedule_codegen_ms;
  /// Every timed run's validation time, in run order (ms).
  std::vector<double> validation_ms;
};

/// The report line of a measurement (without its newline).
[[nodiscard]] std::string report_line(const PhaseMeasurement& measured);

/// Receives the first timed run's tile dump as soon as it is made, so that a
/// printer can show it before the remaining runs.
using TileDumpSink = std::function<void(std::string_view dump)>;

/// Called just before each timed run, outside its timing, so that a caller
/// can measure the machine next to every run.
using BeforeTimedRun = std::function<void()>;

/// Called right after each timed run's clock stops, before its validation,
/// so that a caller can count what the timed run alone did.
using AfterTimedRun = std::function<void()>;

/// Runs the benchmark of one problem with the options of `arguments`
/// (warm-up and timed run counts, width selection, cache replay, tile dump),
/// every run scheduled under `scheduling` (what the program grants the
/// phase). The dump of `arguments.dump_tile` goes to `dump_sink`; `before_run`
/// and `after_run`, when given, run just before and just after every timed
/// run. The first failure ends the benchmark and is returned.
[[nodiscard]] std::expected<PhaseMeasurement, ErrorChain> measure_phase(
    const Arguments& arguments, uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const SchedulingOptions& scheduling, const TileDumpSink& dump_sink = {},
    const BeforeTimedRun& before_run = {}, const AfterTimedRun& after_run = {});

}  // namespace vexa
