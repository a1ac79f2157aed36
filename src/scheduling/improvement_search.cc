#include "scheduling/improvement_search.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "scheduling/lower_bound.h"
#include "scheduling/order/matching_wave_order.h"
#include "scheduling/order/neighborhood_order.h"
#include "scheduling/order_materialization.h"

namespace vexa {

ScheduledPending improve_pending_schedule(const Topology& topology,
                                          const SchedulingProblem& problem,
                                          const ReceiveConfiguration& receive,
                                          MaterializedSchedule greedy) {
  const uint32_t lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count);
  const uint32_t initial_horizon = greedy.horizon;
  ScheduledPending result{std::move(greedy), ScheduleStrategy::FullDuplex, 0, initial_horizon,
                          lower_bound, std::nullopt};
  auto materialize = [&](std::span<const size_t> order) {
    return materialize_schedule_order(topology, problem, receive.incoming_bases,
                                      receive.incoming_counts, order, false);
  };

  const std::span<const PendingTransfer> transfers = problem.transfers;
  const bool all_point_to_point =
      transfers.size() >= 2 && std::all_of(transfers.begin(), transfers.end(), [](const auto& t) {
        return t.destinations.size() == 1;
      });
  if (all_point_to_point) {
    const std::optional<std::vector<size_t>> waves =
        point_to_point_matching_wave_order(transfers, problem, result.schedule.order);
    if (waves) {
      LoweringResult<MaterializedSchedule> candidate = materialize(*waves);
      if (candidate && candidate->horizon < result.schedule.horizon) {
        result.schedule = std::move(*candidate);
        result.strategy = ScheduleStrategy::MatchingWaves;
      }
    }
  }

  for (;;) {
    const std::vector<size_t> proposal = critical_neighborhood_order(
        transfers, problem, result.schedule.order, result.schedule.placements);
    if (proposal == result.schedule.order) break;
    LoweringResult<MaterializedSchedule> candidate = materialize(proposal);
    if (!candidate || candidate->horizon >= result.schedule.horizon) break;
    result.schedule = std::move(*candidate);
    ++result.neighborhood_improvements;
    result.strategy = ScheduleStrategy::CriticalNeighborhood;
  }
  return result;
}

}  // namespace vexa
