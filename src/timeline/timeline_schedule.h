#pragma once
// One phase scheduled the way `vexa-tests` schedules it, keeping what the
// finished result drops: the best schedule's placements (with their critical
// predecessors) and the name of the strategy that produced it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "result/physical_exchange_phase.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/schedule_strategy.h"
#include "scheduling/scheduling_options.h"
#include "scheduling/transfer_placement.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// A scheduled phase and the parts of its best schedule a timeline draws.
struct TimelineSchedule {
  /// The problem as actually scheduled: the selected problem itself, or with
  /// width selection the transfers rebuilt from the chosen widths.
  ExchangeScheduleProblem scheduled;
  /// The finished result, identical to the one `vexa-tests` reports.
  PhysicalExchangePhase result;
  /// Per scheduled transfer, its placement in the best schedule.
  std::vector<std::optional<TransferPlacement>> placements;
  /// What produced the best schedule.
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
  /// Physical id of every logical tile of the phase topology.
  std::vector<uint16_t> physical_tiles;
};

/// Schedules `problem` with `widths` the way `vexa-tests` does
/// (`PreparedPhase::schedule_phase`, which with chosen widths is what a
/// recipe cache holding no recipe runs), so results and errors are theirs;
/// under `scheduling`.
[[nodiscard]] LoweringResult<TimelineSchedule> schedule_timeline_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, TransferWidths widths,
    const SchedulingOptions& scheduling);

/// The schedule of an explicit transfer order (as `vexa-explore --order-out`
/// writes it) for the transfers `schedule_timeline_phase` would schedule:
/// the order placed as the explorer placed it and finished like a production
/// result. Fails as the pipeline's calls fail, or with the order's invariant
/// error. The widths are chosen under `scheduling`.
[[nodiscard]] LoweringResult<TimelineSchedule> schedule_timeline_order(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, TransferWidths widths,
    const SchedulingOptions& scheduling, std::span<const size_t> order);

}  // namespace vexa
