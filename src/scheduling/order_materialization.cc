#include "scheduling/order_materialization.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vexa {
namespace {

// The horizon after placing `t`: only its own tiles can have grown.
uint32_t horizon_after(const MaterializedSchedule& schedule, const PendingTransfer& t,
                       uint32_t before) {
  const std::vector<TileProgramSchedule>& tiles = schedule.builder.tiles();
  uint32_t horizon = before;
  t.for_each_tile([&](uint16_t tile) { horizon = std::max(horizon, tiles[tile].horizon); });
  return horizon;
}

// Both entry points: without a limit every transfer is placed.
LoweringResult<std::optional<MaterializedSchedule>> materialize_order(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    std::span<const size_t> order, bool incremental, std::optional<uint32_t> horizon_limit) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (order.size() != transfers.size())
    return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule(problem.tile_count, transfers);
  std::vector<LastTransfers> last_transfers(problem.tile_count);
  std::vector<std::optional<uint32_t>> finish(transfers.size());
  uint32_t horizon = 0;

  for (size_t t : order) {
    if (t >= transfers.size() || finish[t])
      return invariant_error("exchange order is not a topological permutation");
    uint32_t not_before = 0;
    for (size_t p : problem.predecessors[t]) {
      if (!finish[p]) return invariant_error("exchange order is not a topological permutation");
      not_before = std::max(not_before, *finish[p]);
    }
    const LoweringResult<uint32_t> done = schedule.append(
        topology, transfers, incoming_bases, incoming_counts, t, not_before, incremental,
        last_transfers);
    if (!done) return std::unexpected(done.error());
    finish[t] = *done;
    if (!horizon_limit) continue;
    horizon = horizon_after(schedule, transfers[t], horizon);
    if (horizon >= *horizon_limit) return std::nullopt;
  }
  schedule.horizon = schedule.builder.event_cycles();

  if (const auto trial = schedule.builder.finish(); !trial)
    return std::unexpected(ExchangeLoweringError(trial.error()));
  return std::optional<MaterializedSchedule>(std::move(schedule));
}

}  // namespace

LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    std::span<const size_t> order, bool incremental) {
  LoweringResult<std::optional<MaterializedSchedule>> schedule = materialize_order(
      topology, problem, incoming_bases, incoming_counts, order, incremental, std::nullopt);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return std::move(**schedule);
}

LoweringResult<std::optional<MaterializedSchedule>> materialize_schedule_order_below(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    std::span<const size_t> order, bool incremental, uint32_t horizon_limit) {
  return materialize_order(topology, problem, incoming_bases, incoming_counts, order, incremental,
                           horizon_limit);
}

}  // namespace vexa
