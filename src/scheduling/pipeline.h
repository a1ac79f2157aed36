#pragma once
// One phase of a snapshot scheduled end to end with the widths it gives: the
// phase prepared (`PreparedPhase`), its production schedule, and the finished
// per-tile programs.

#include <cstdint>

#include "result/physical_exchange_phase.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Schedules one snapshot phase: `prepare_phase` with the widths as given,
/// `PreparedPhase::schedule_phase` under `options`, the finish.
[[nodiscard]] LoweringResult<ScheduledPhase> schedule_exchange_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options);

/// The result record of `schedule_exchange_phase`.
[[nodiscard]] LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options);

}  // namespace vexa
