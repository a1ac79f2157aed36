/*
 * Times repeated scheduling runs of one exchange phase, validates each result and turns the
 * measurements into report text. `measure_phase` drives the work: it sets up the duration lists,
 * lets `PhaseScheduler` warm up, then times each run, validates it and compares its digest with
 * that of the first timed run. The last run's result goes into the returned measurement, from
 * which `report_line` sorts the durations and formats one line. The scheduling cache is the state
 * shared between runs, so warm-up and timed runs must go through the same `PhaseScheduler`. An
 * error at any step ends the measurement.
 */
#include "phase_run/phase_benchmark.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "app/milliseconds.h"
#include "fabric/decoder.h"
#include "result/row_fingerprint.h"
#include "result/schedule_validation.h"
#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"
#include "support/os_error.h"
#include "support/sha256.h"
#include "support/try.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;

// One run: the problem as scheduled and its result.
struct Run {
  ExchangeScheduleProblem scheduled;  // used only on the width-selection path
  // Tells which problem `result` belongs to: `scheduled` when true, the caller's own problem when
  // false. The direct path leaves `scheduled` empty, which spares a copy of the problem inside the
  // timed region.
  bool rebuilt = false;
  PhysicalExchangePhase result;
};

// Converts the error type, so that validation results can pass through `VEXA_TRY_VOID` in
// functions that return an `ErrorChain`.
std::expected<void, ErrorChain> lowering(const LoweringResult<void>& r) {
  if (r) return {};
  return std::unexpected(ErrorChain::from(r.error()));
}

/// The failure of a duration list for `count` runs.
ErrorChain cannot_hold(size_t count) {
  return ErrorChain(os_error_text(ENOMEM))
      .context(fmt::format("cannot hold {} timed durations", count));
}

/// Schedules one phase as the arguments ask: afresh, or through the
/// width-selection cache (cleared before every run unless it is replayed).
class PhaseScheduler {
 public:
  // Keeps references to the arguments, the problem and the options, so all three must outlive the
  // scheduler.
  PhaseScheduler(const Arguments& arguments, uint16_t tile_count,
                 const ExchangeScheduleProblem& problem, const SchedulingOptions& scheduling)
      : arguments_(arguments),
        tile_count_(tile_count),
        problem_(problem),
        scheduling_(scheduling) {}

  /// One scheduling of the phase: the timed region. Never inlined, so that
  /// `vexa-bench ab --counter callgrind` can count its instructions alone
  /// by its name.
  [[nodiscard, gnu::noinline]] std::expected<Run, ErrorChain> run() {
    if (!arguments_.select_widths) {
      LoweringResult<PhysicalExchangePhase> result =
          schedule_exchange_problem(tile_count_, problem_, scheduling_);
      if (!result) return std::unexpected(ErrorChain::from(result.error()));
      return Run{{}, false, std::move(*result)};
    }
    // Without replay the entries of the previous run are dropped, so that this run cannot be
    // answered from them. The clearing is part of the timed region.
    if (!arguments_.replay_cache) cache_.clear();
    auto scheduled = cache_.schedule_problem(tile_count_, problem_, scheduling_);
    if (!scheduled) return std::unexpected(ErrorChain::from(scheduled.error()));
    return Run{std::move(scheduled->first), true, std::move(scheduled->second)};
  }

  /// The problem whose schedule `run` holds.
  [[nodiscard]] const ExchangeScheduleProblem& scheduled_problem(const Run& run) const {
    // The reference may point into `run`, so it must not be used after that run is destroyed or
    // its `scheduled` is moved away.
    return run.rebuilt ? run.scheduled : problem_;
  }

  /// The untimed runs before the timed ones, each checked: the cache filled
  /// first when it is replayed, then the warm-up runs.
  [[nodiscard]] std::expected<void, ErrorChain> warm_up() {
    // Fills the cache that later calls of `run` leave uncleared in replay mode. The filling itself
    // is validated here because it does not go through `run`.
    if (arguments_.replay_cache) {
      auto populated = cache_.schedule_problem(tile_count_, problem_, scheduling_);
      if (!populated) return std::unexpected(ErrorChain::from(populated.error()));
      VEXA_TRY_VOID(
          lowering(validate_exchange_schedule(tile_count_, populated->first, populated->second)));
    }
    for (size_t i = 0; i < arguments_.warmup; ++i) {
      VEXA_TRY(const Run warm, run());
      VEXA_TRY_VOID(
          lowering(validate_exchange_schedule(tile_count_, scheduled_problem(warm), warm.result)));
    }
    return {};
  }

 private:
  const Arguments& arguments_;
  uint16_t tile_count_;
  const ExchangeScheduleProblem& problem_;
  const SchedulingOptions& scheduling_;
  ExchangeScheduleCache cache_;
};

}  // namespace

// Nearest-rank percentile: the rank is n * p / 100 rounded up, and an element of the list is
// returned without interpolation. With 10 values, p = 95 gives (950 + 99) / 100 = 10, the largest,
// and p = 50 gives 599 / 100 = 5, the fifth. `sorted` must be ascending and not empty; the clamp
// lifts the rank 0 of p = 0 to 1.
double percentile(std::span<const double> sorted, unsigned p) {
  const size_t n = sorted.size();
  size_t rank = (n * p + 99) / 100;
  rank = std::clamp<size_t>(rank, 1, n);
  return sorted[rank - 1];
}

// Needs an ascending, nonempty list: the ends are taken as minimum and maximum. The values are
// matched to the fields by position.
DurationStatistics duration_statistics(std::span<const double> sorted) {
  return {sorted.front(), percentile(sorted, 50), percentile(sorted, 95), sorted.back()};
}

std::expected<std::vector<double>, ErrorChain> duration_list(size_t count) {
  std::vector<double> list;
  // A count past the largest list can never be reached; saying so at once
  // spares the runs before the list would fill.
  if (count > list.max_size()) return std::unexpected(cannot_hold(count));
  try {
    // The reservation is capped, so a huge count does not claim all its memory up front; past the
    // cap the list grows in `record_duration`.
    list.reserve(std::min(count, kReservedDurations));
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_hold(count));
  }
  return list;
}

// `count` only serves the error message. `measure_phase` calls this after reading the end time, so
// a reallocation here is not measured.
std::expected<void, ErrorChain> record_duration(std::vector<double>& list, double ms,
                                                size_t count) {
  // The list never grows past `count`, which `duration_list` checked against
  // the largest list: growing it can only run out of memory.
  try {
    list.push_back(ms);
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_hold(count));
  }
  return {};
}

namespace {

// Feeds integers to SHA-256 little-endian through a buffer: every list is
// preceded by its length, so that no two different results feed the same
// bytes.
class DigestWriter {
 public:
  void u8(uint8_t value) {
    // Flushes before storing, not after, so a full buffer may remain until the next byte or
    // `finish`.
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = value;
  }
  // Lowest byte first whatever the host's byte order: 0x01020304 is fed as 04 03 02 01.
  void u32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<uint8_t>(value >> shift));
  }
  void u64(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<uint8_t>(value >> shift));
  }
  // The length keeps neighbouring lists apart: {7} then {} feeds 1, 7, 0, while {} then {7} feeds
  // 0, 1, 7.
  void words(const std::vector<uint32_t>& list) {
    u64(list.size());
    for (const uint32_t word : list) u32(word);
  }
  // Flushes the bytes still buffered, without which the tail of the result would be missing from
  // the digest.
  [[nodiscard]] SchedulerOutputDigest finish() {
    flush();
    return sha_.finish();
  }

 private:
  void flush() {
    sha_.write(std::span<const uint8_t>(buffer_.data(), used_));
    used_ = 0;
  }

  Sha256 sha_;
  std::array<uint8_t, 4096> buffer_{};
  size_t used_ = 0;
};

}  // namespace

// Digests the fields in a fixed order and width; changing either changes every digest. The initial
// horizon, the endpoint lower bound, the improvement count and `reused` are not fed, so runs that
// differ only in those compare equal.
SchedulerOutputDigest scheduler_output_digest(const PhysicalExchangePhase& result) {
  DigestWriter out;
  out.u32(result.phase);
  out.u32(result.horizon);
  out.u64(result.active.size());
  for (const bool active : result.active) out.u8(active ? 1 : 0);
  out.u64(result.programs.size());
  for (const std::vector<uint32_t>& program : result.programs) out.words(program);
  out.words(result.incoming_bases);
  out.words(result.tile_horizons);
  out.u64(result.activities.size());
  for (const std::vector<ExchangeActivity>& tile : result.activities) {
    out.u64(tile.size());
    for (const ExchangeActivity& a : tile) {
      out.u32(a.transfer);
      out.u8(static_cast<uint8_t>(a.kind));
      out.u32(a.cycles.start);
      out.u32(a.cycles.end);
      out.u32(a.memory_end);
      out.u32(a.address);
      out.u32(a.words);
      out.u32(a.destinations);
      out.u8(static_cast<uint8_t>(a.width));
    }
  }
  out.u64(result.repeat_patches.size());
  for (const std::vector<ExchangeRowPatch>& tile : result.repeat_patches) {
    out.u64(tile.size());
    for (const ExchangeRowPatch& patch : tile) {
      out.words(patch.words);
      out.u32(patch.position);
    }
  }
  return out.finish();
}

// `scheduled` must be the problem that `result` was made from, as given by `scheduled_problem`:
// the phase, transfer and destination counts come from it, the rest from the result.
PhaseReportFields report_fields(const ExchangeScheduleProblem& scheduled,
                                const PhysicalExchangePhase& result) {
  PhaseReportFields f;
  f.phase = scheduled.phase;
  f.transfers = scheduled.transfers.size();
  for (const ExchangeScheduleTransfer& t : scheduled.transfers)
    f.destinations += t.destinations.size();
  for (const std::vector<uint32_t>& program : result.programs) {
    f.row_words += program.size();
    f.maximum_row_words = std::max(f.maximum_row_words, program.size());
  }
  f.initial_horizon_cycles = result.initial_horizon;
  f.horizon_cycles = result.horizon;
  f.endpoint_lower_bound_cycles = result.endpoint_lower_bound;
  // The comparison keeps the unsigned subtraction from wrapping: horizon 120 over bound 100 gives
  // 20, while 90 against 100 gives 0 instead of a huge number.
  f.lower_bound_gap_cycles = result.horizon > result.endpoint_lower_bound
                                 ? result.horizon - result.endpoint_lower_bound
                                 : 0;
  // Fits: every improvement lowers the 32-bit horizon by at least one cycle.
  f.neighborhood_improvements = static_cast<uint32_t>(result.neighborhood_improvements);
  f.reused = result.reused;
  f.row_fingerprint = row_fingerprint(result.programs);
  return f;
}

// `invariants=PASS` is fixed text and nothing is checked here. It holds for measurements from
// `measure_phase`, which returns an error instead when a run fails validation.
std::string report_line(const PhaseReportFields& f, const DurationStatistics& schedule,
                        double validation_median_ms) {
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} "
      "endpointLowerBoundCycles={} lowerBoundGapCycles={} neighborhoodImprovements={} "
      "rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} scheduleCodegenMedianMs={:.3f} "
      "scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} validationMedianMs={:.3f} "
      "reused={} rowFingerprint={:016x} invariants=PASS",
      f.phase, f.transfers, f.destinations, f.initial_horizon_cycles, f.horizon_cycles,
      f.endpoint_lower_bound_cycles, f.lower_bound_gap_cycles, f.neighborhood_improvements,
      f.row_words, f.maximum_row_words, schedule.minimum, schedule.median, schedule.p95,
      schedule.maximum, validation_median_ms, f.reused ? "true" : "false", f.row_fingerprint);
}

// Sorts copies, so the measurement keeps its durations in run order. Both lists need at least one
// entry.
std::string report_line(const PhaseMeasurement& measured) {
  std::vector<double> schedule = measured.schedule_codegen_ms;
  std::vector<double> validation = measured.validation_ms;
  std::sort(schedule.begin(), schedule.end());
  std::sort(validation.begin(), validation.end());
  return report_line(measured.fields, duration_statistics(schedule), percentile(validation, 50));
}

// Writes one line per activity of the tile, then a heading and the decoded program. If decoding
// fails, the activity lines are dropped and only the error is returned.
std::expected<std::string, ErrorChain> tile_dump(const ExchangeScheduleProblem& scheduled,
                                                 const PhysicalExchangePhase& result, size_t tile) {
  if (tile >= result.programs.size() || tile >= result.activities.size())
    return std::unexpected(ErrorChain(fmt::format("logical tile {} is out of range", tile)));
  std::string out;
  for (const ExchangeActivity& a : result.activities[tile])
    out += fmt::format(
        "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} "
        "words={}\n",
        scheduled.phase, tile, a.transfer, exchange_activity_kind_name(a.kind), a.cycles.start,
        a.cycles.end, a.memory_end, a.address, a.words);
  const ExchangeResult<PlanProgramDiagnostic> decoded =
      diagnose_plan_program(result.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(ErrorChain::from(decoded.error()));
  out += fmt::format("phase={} logicalTile={}\n", scheduled.phase, tile);
  out += decoded->render();
  out += '\n';
  return out;
}

std::expected<PhaseMeasurement, ErrorChain> measure_phase(const Arguments& arguments,
                                                          uint16_t tile_count,
                                                          const ExchangeScheduleProblem& problem,
                                                          const SchedulingOptions& scheduling,
                                                          const TileDumpSink& dump_sink,
                                                          const BeforeTimedRun& before_run,
                                                          const AfterTimedRun& after_run) {
  PhaseScheduler scheduler(arguments, tile_count, problem, scheduling);
  // Before any run: a count that cannot be held fails at once, not after
  // the warm-up.
  VEXA_TRY(std::vector<double> schedule_ms, duration_list(arguments.iterations));
  VEXA_TRY(std::vector<double> validation_ms, duration_list(arguments.iterations));
  VEXA_TRY_VOID(scheduler.warm_up());

  std::optional<SchedulerOutputDigest> reference;
  // Counted from zero, so that the largest count cannot wrap the bound.
  for (size_t done = 0; done < arguments.iterations; ++done) {
    const bool first = done == 0;
    // Both hooks run outside the two clock readings, so their cost is not counted. `after_run` is
    // called before the outcome is looked at, so a failed run still gets its matching call.
    if (before_run) before_run();
    const Clock::time_point started = Clock::now();
    std::expected<Run, ErrorChain> ran = scheduler.run();
    const Clock::time_point ended = Clock::now();
    if (after_run) after_run();
    const double run_ms = milliseconds(ended - started);
    VEXA_TRY_VOID(record_duration(schedule_ms, run_ms, arguments.iterations));
    VEXA_TRY(Run current, std::move(ran));
    const ExchangeScheduleProblem& scheduled = scheduler.scheduled_problem(current);

    // A fresh start time keeps the bookkeeping since the run out of the validation duration. The
    // verdict is examined only after that duration is recorded.
    const Clock::time_point validating = Clock::now();
    const LoweringResult<void> valid =
        validate_exchange_schedule(tile_count, scheduled, current.result);
    const double validation_run_ms = milliseconds(Clock::now() - validating);
    VEXA_TRY_VOID(record_duration(validation_ms, validation_run_ms, arguments.iterations));
    VEXA_TRY_VOID(lowering(valid));

    // Keeping the first run's digest lets later runs be compared without holding its whole result.
    if (first) {
      reference = scheduler_output_digest(current.result);
    } else if (*reference != scheduler_output_digest(current.result)) {
      return std::unexpected(ErrorChain(fmt::format(
          "phase {} scheduler/codegen output changed between identical runs", scheduled.phase)));
    }

    // Dumped once, since later runs must match the first. The text is built even without a sink,
    // so an out-of-range tile is still an error.
    if (first && arguments.dump_tile) {
      VEXA_TRY(const std::string dump, tile_dump(scheduled, current.result, *arguments.dump_tile));
      if (dump_sink) dump_sink(dump);
    }

    // Returns from inside the loop while the last run is still alive; with 3 iterations this
    // happens at `done` = 2.
    if (done + 1 == arguments.iterations) {
      // `scheduled` is copied because it may refer to the caller's problem. Only the result is
      // moved out of `current`.
      PhaseMeasurement measured{scheduled,
                                std::move(current.result),
                                {},
                                std::move(schedule_ms),
                                std::move(validation_ms)};
      // Computed from the members of `measured`, because `current.result` has already been moved
      // from.
      measured.fields = report_fields(measured.scheduled, measured.result);
      return measured;
    }
  }
  // Reached only with no timed run, which the callers rule out.
  return std::unexpected(ErrorChain("--iterations must be nonzero"));
}

}  // namespace vexa
