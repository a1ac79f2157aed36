/*
 * Times the scheduling and code generation of one exchange phase, validates each result and writes
 * a one-line report. benchmark_phase drives it all: it sets up the duration lists, fills the
 * schedule cache if asked, does the warm-up runs and then the timed ones, whose output must match
 * that of the first timed run. After the last run it sorts the durations, because percentile and
 * duration_statistics need sorted input, and report_line turns them into text. The first failing
 * step ends the phase and is returned as an ErrorChain.
 */
#include "driver/phase_benchmark.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "driver/milliseconds.h"
#include "exchange/decoder.h"
#include "scheduling/os_error.h"
#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"
#include "scheduling/schedule_validation.h"
#include "support/siphash.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;

// One run: the problem as scheduled and its result.
struct Run {
  ExchangeScheduleProblem scheduled;  // used only on the width-selection path
  // Tells scheduled_problem which problem the result belongs to. When false, scheduled is left
  // empty and the caller's problem applies, which spares a copy of it.
  bool rebuilt = false;
  PhysicalExchangePhase result;
};

std::expected<void, ErrorChain> lowering(const LoweringResult<void>& r) {
  if (r) return {};
  return std::unexpected(ErrorChain::from(r.error()));
}

/// The failure of a duration list for `count` runs.
ErrorChain cannot_hold(size_t count) {
  return ErrorChain(os_error_text(ENOMEM))
      .context(fmt::format("cannot hold {} timed durations", count));
}

}  // namespace

// Takes the nearest rank, n * p / 100 rounded up and counted from 1, without averaging neighbours.
// For 20 values and p = 95 the rank is (1900 + 99) / 100 = 19, so sorted[18] is returned; for 2
// values and p = 50 it is 1, the smaller one. The input must be in ascending order and not empty.
double percentile(std::span<const double> sorted, unsigned p) {
  const size_t n = sorted.size();
  size_t rank = (n * p + 99) / 100;
  // p = 0 gives rank 0, which is raised to 1 so that the index below cannot wrap. With no values
  // the bounds would be crossed, which std::clamp does not allow.
  rank = std::clamp<size_t>(rank, 1, n);
  return sorted[rank - 1];
}

DurationStatistics duration_statistics(std::span<const double> sorted) {
  return {sorted.front(), percentile(sorted, 50), percentile(sorted, 95), sorted.back()};
}

std::expected<std::vector<double>, ErrorChain> duration_list(size_t count) {
  std::vector<double> list;
  // A count past the largest list can never be reached; saying so at once
  // spares the runs before the list would fill.
  if (count > list.max_size()) return std::unexpected(cannot_hold(count));
  try {
    // Reserves at most kReservedDurations entries, so a huge count does not claim its memory up
    // front. Longer lists grow in record_duration.
    list.reserve(std::min(count, kReservedDurations));
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_hold(count));
  }
  return list;
}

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

// The number of programs and each program's length are hashed along with the words, so boundaries
// count: {{1, 2}, {3}} and {{1}, {2, 3}} hold the same words in the same order but feed the hasher
// different input.
uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs) {
  SipHasher13 hasher;
  hasher.write_u64(programs.size());
  for (const std::vector<uint32_t>& program : programs) {
    hasher.write_u64(program.size());
    for (uint32_t word : program) hasher.write_u32(word);
  }
  return hasher.finish();
}

// Covers the generated programs and the schedule behind them. Figures such as reused,
// initial_horizon and neighborhood_improvements are not compared, so a difference there does not
// end the benchmark.
bool same_scheduler_output(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b) {
  return a.horizon == b.horizon && a.phase == b.phase && a.active == b.active &&
         a.programs == b.programs && a.incoming_bases == b.incoming_bases &&
         a.tile_horizons == b.tile_horizons && a.activities == b.activities &&
         a.repeat_patches == b.repeat_patches;
}

// The closing invariants=PASS is fixed text and nothing is checked here, so call this only with a
// result that has passed validation.
std::string report_line(const ExchangeScheduleProblem& scheduled, const PhysicalExchangePhase& result,
                        const DurationStatistics& schedule, double validation_median_ms) {
  size_t destinations = 0;
  for (const ExchangeScheduleTransfer& t : scheduled.transfers) destinations += t.destinations.size();
  size_t row_words = 0, maximum_row_words = 0;
  for (const std::vector<uint32_t>& program : result.programs) {
    row_words += program.size();
    maximum_row_words = std::max(maximum_row_words, program.size());
  }
  // The operands are unsigned, so a horizon of 90 with a bound of 100 would wrap to 4294967286;
  // the gap is reported as 0 instead.
  const uint32_t gap = result.horizon > result.endpoint_lower_bound
                           ? result.horizon - result.endpoint_lower_bound
                           : 0;
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} "
      "endpointLowerBoundCycles={} lowerBoundGapCycles={} neighborhoodImprovements={} "
      "rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} scheduleCodegenMedianMs={:.3f} "
      "scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} validationMedianMs={:.3f} "
      "reused={} rowFingerprint={:016x} invariants=PASS",
      scheduled.phase, scheduled.transfers.size(), destinations, result.initial_horizon,
      result.horizon, result.endpoint_lower_bound, gap, result.neighborhood_improvements,
      row_words, maximum_row_words, schedule.minimum, schedule.median, schedule.p95,
      schedule.maximum, validation_median_ms, result.reused ? "true" : "false",
      row_fingerprint(result.programs));
}

std::expected<std::string, ErrorChain> tile_dump(const ExchangeScheduleProblem& scheduled,
                                                 const PhysicalExchangePhase& result, size_t tile) {
  // The tile number comes from the command line, and both lists are indexed with it below, so it
  // must lie within both.
  if (tile >= result.programs.size() || tile >= result.activities.size())
    return std::unexpected(ErrorChain(fmt::format("logical tile {} is out of range", tile)));
  std::string out;
  for (const ExchangeActivity& a : result.activities[tile])
    out += fmt::format(
        "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} "
        "words={}\n",
        scheduled.phase, tile, a.transfer, exchange_activity_kind_name(a.kind), a.cycles.start,
        a.cycles.end, a.memory_end, a.address, a.words);
  // The text is gathered in a string and returned only as a whole, so a program that fails to
  // decode leaves no partial dump in the output.
  const ExchangeResult<PlanProgramDiagnostic> decoded =
      diagnose_plan_program(result.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(ErrorChain::from(decoded.error()));
  out += fmt::format("phase={} logicalTile={}\n", scheduled.phase, tile);
  out += decoded->render();
  out += '\n';
  return out;
}

std::expected<void, ErrorChain> benchmark_phase(const Arguments& arguments, uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                std::FILE* out) {
  // Lives for one call, so no phase starts with schedules cached by another.
  ExchangeScheduleCache cache;
  auto run = [&]() -> std::expected<Run, ErrorChain> {
    if (!arguments.select_widths) {
      LoweringResult<PhysicalExchangePhase> result = schedule_exchange_problem(tile_count, problem);
      if (!result) return std::unexpected(ErrorChain::from(result.error()));
      return Run{{}, false, std::move(*result)};
    }
    // Emptying the cache before each run keeps a run from drawing on what an earlier one stored.
    // With replay_cache the entries stay, and the runs measure replay.
    if (!arguments.replay_cache) cache.clear();
    auto scheduled = cache.schedule_problem(tile_count, problem);
    if (!scheduled) return std::unexpected(ErrorChain::from(scheduled.error()));
    return Run{std::move(scheduled->first), true, std::move(scheduled->second)};
  };
  // Returns a reference into the run or to the caller's problem, so the Run must outlive its use.
  auto scheduled_problem = [&](const Run& r) -> const ExchangeScheduleProblem& {
    return r.rebuilt ? r.scheduled : problem;
  };

  // Before any run: a count that cannot be held fails at once, not after
  // the warm-up.
  std::expected<std::vector<double>, ErrorChain> schedule_ms = duration_list(arguments.iterations);
  if (!schedule_ms) return std::unexpected(std::move(schedule_ms.error()));
  std::expected<std::vector<double>, ErrorChain> validation_ms =
      duration_list(arguments.iterations);
  if (!validation_ms) return std::unexpected(std::move(validation_ms.error()));

  // Fills the cache before the clock is started, so the first schedule is not part of any timed
  // duration. Its result is validated like the others.
  if (arguments.replay_cache) {
    auto populated = cache.schedule_problem(tile_count, problem);
    if (!populated) return std::unexpected(ErrorChain::from(populated.error()));
    if (auto valid = lowering(validate_exchange_schedule(tile_count, populated->first,
                                                         populated->second));
        !valid)
      return valid;
  }

  // Warm-up runs do the same work and must also validate, but their times are not recorded and
  // their output is not kept for comparison.
  for (size_t i = 0; i < arguments.warmup; ++i) {
    std::expected<Run, ErrorChain> warm = run();
    if (!warm) return std::unexpected(std::move(warm.error()));
    if (auto valid = lowering(
            validate_exchange_schedule(tile_count, scheduled_problem(*warm), warm->result));
        !valid)
      return valid;
  }

  std::optional<PhysicalExchangePhase> reference;
  // Counted from zero, so that the largest count cannot wrap the bound.
  for (size_t done = 0; done < arguments.iterations; ++done) {
    const bool first = done == 0;
    const Clock::time_point started = Clock::now();
    std::expected<Run, ErrorChain> current = run();
    // The clock is read before the result is examined, so the duration covers the run alone.
    const double run_ms = milliseconds(Clock::now() - started);
    if (auto recorded = record_duration(*schedule_ms, run_ms, arguments.iterations); !recorded)
      return recorded;
    if (!current) return std::unexpected(std::move(current.error()));
    const ExchangeScheduleProblem& scheduled = scheduled_problem(*current);

    const Clock::time_point validating = Clock::now();
    // The raw result is kept and converted only after the clock is read, so building an error
    // chain does not count as validation time.
    const LoweringResult<void> valid =
        validate_exchange_schedule(tile_count, scheduled, current->result);
    const double validation_run_ms = milliseconds(Clock::now() - validating);
    if (auto recorded = record_duration(*validation_ms, validation_run_ms, arguments.iterations);
        !recorded)
      return recorded;
    if (auto checked = lowering(valid); !checked) return checked;

    // Reached only after validation, so the reference is a valid schedule. Later runs are compared
    // with this first one, not with their predecessor.
    if (first) {
      reference = current->result;
    } else if (!same_scheduler_output(*reference, current->result)) {
      return std::unexpected(ErrorChain(fmt::format(
          "phase {} scheduler/codegen output changed between identical runs", scheduled.phase)));
    }

    // Done once, since later runs must produce the same programs. The test is whether a tile was
    // given at all, so tile 0 can be dumped too.
    if (first && arguments.dump_tile) {
      std::expected<std::string, ErrorChain> dump =
          tile_dump(scheduled, current->result, *arguments.dump_tile);
      if (!dump) return std::unexpected(std::move(dump.error()));
      std::fputs(dump->c_str(), out);
    }

    // The report is written inside the loop because it needs the last run's problem and result,
    // which end with the iteration. With zero iterations no report is written.
    if (done + 1 == arguments.iterations) {
      // Sorting waits until all durations are in, and must come before the statistics, which pick
      // values by position.
      std::sort(schedule_ms->begin(), schedule_ms->end());
      std::sort(validation_ms->begin(), validation_ms->end());
      const std::string line = report_line(scheduled, current->result,
                                           duration_statistics(*schedule_ms),
                                           percentile(*validation_ms, 50));
      std::fputs(line.c_str(), out);
      std::fputc('\n', out);
    }
  }
  return {};
}

}  // namespace vexa
