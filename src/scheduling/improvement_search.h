#pragma once
// Tries to shorten a phase's greedy schedule by proposing whole transfer
// orders (matching waves once, then repeated critical-neighbourhood repair)
// and keeping a proposal only when its horizon is strictly shorter.

#include <cstdint>
#include <optional>

#include "exchange/topology.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/schedule_strategy.h"

namespace vexa {

/// The best schedule found for a phase and how it was found.
struct ScheduledPending {
  MaterializedSchedule schedule;
  /// What produced `schedule`.
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
  uint64_t neighborhood_improvements = 0;
  /// Horizon of the schedule the search started from.
  uint32_t initial_horizon = 0;
  uint32_t endpoint_lower_bound = 0;
  /// The finished programs of `schedule`, once they have been encoded; kept
  /// so that the same schedule is never finished twice.
  std::optional<FinishedPhase> finished;
};

/// Runs the improvement search from `greedy`; never fails.
[[nodiscard]] ScheduledPending improve_pending_schedule(const Topology& topology,
                                                        const SchedulingProblem& problem,
                                                        const ReceiveConfiguration& receive,
                                                        MaterializedSchedule greedy);

}  // namespace vexa
