/*
 * Turns a finished schedule of one phase into the data a timeline shows: summary figures, one
 * entry per transfer and one row per active tile. The critical path is found by walking
 * predecessor links back from the last finisher, and its indexes then mark the matching transfer
 * entries. This works because placements, scheduled transfers and timeline entries all share the
 * same order.
 */
#include "timeline/phase_timeline.h"

#include <algorithm>

#include "result/row_fingerprint.h"
#include "support/fatal.h"

namespace vexa {

std::vector<size_t> critical_path_transfers(
    const std::vector<std::optional<TransferPlacement>>& placements) {
  // The last finisher; on equal finish cycles the later index wins.
  std::optional<size_t> current;
  for (size_t i = 0; i < placements.size(); ++i) {
    if (!placements[i]) continue;
    // Finish cycles 40, 90, 70 and 90 select index 3, because only a strictly earlier finish is
    // passed over.
    if (current && placements[i]->finish < placements[*current]->finish) continue;
    current = i;
  }
  std::vector<size_t> path;
  std::vector<uint8_t> listed(placements.size(), 0);
  // Each transfer is listed at most once, so a chain that loops back ends here instead of running
  // forever. The path runs from the last finisher backwards and is empty when nothing was placed.
  while (current && listed[*current] == 0) {
    listed[*current] = 1;
    path.push_back(*current);
    const std::optional<TransferPlacement>& placement = placements[*current];
    // A predecessor without a placement is still listed, but the walk stops there.
    current = placement ? placement->critical_predecessor : std::nullopt;
    internal_assert(!current || *current < placements.size(), "critical predecessor in range");
  }
  return path;
}

PhaseTimeline phase_timeline(const TimelineSchedule& schedule) {
  const PhysicalExchangePhase& result = schedule.result;
  PhaseTimeline timeline;
  timeline.phase = schedule.scheduled.phase;
  // Counts idle tiles too, unlike the rows built at the end.
  timeline.tile_count = static_cast<uint16_t>(result.activities.size());
  timeline.transfer_count = schedule.scheduled.transfers.size();
  for (const ExchangeScheduleTransfer& t : schedule.scheduled.transfers)
    timeline.destination_count += t.destinations.size();
  timeline.strategy = schedule_strategy_name(schedule.strategy);
  timeline.neighborhood_improvements = result.neighborhood_improvements;
  for (const std::vector<uint32_t>& program : result.programs) {
    timeline.row_words += program.size();
    timeline.maximum_row_words = std::max(timeline.maximum_row_words, program.size());
  }
  timeline.horizon = result.horizon;
  timeline.initial_horizon = result.initial_horizon;
  timeline.endpoint_lower_bound = result.endpoint_lower_bound;
  timeline.reused = result.reused;
  timeline.row_fingerprint = row_fingerprint(result.programs);

  internal_assert(schedule.placements.size() == schedule.scheduled.transfers.size(),
                  "one placement per scheduled transfer");
  timeline.transfers.reserve(schedule.scheduled.transfers.size());
  for (size_t i = 0; i < schedule.scheduled.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = schedule.scheduled.transfers[i];
    TimelineTransfer transfer;
    transfer.source = t.source;
    transfer.words = t.words;
    transfer.destinations = static_cast<uint16_t>(t.destinations.size());
    transfer.width = t.width;
    // A transfer without a placement keeps the default start and finish. It is still appended,
    // since skipping it would shift the indexes that the critical path uses.
    if (const std::optional<TransferPlacement>& placement = schedule.placements[i]) {
      transfer.start = placement->start;
      transfer.finish = placement->finish;
    }
    timeline.transfers.push_back(transfer);
  }
  timeline.critical_path = critical_path_transfers(schedule.placements);
  for (size_t index : timeline.critical_path) timeline.transfers[index].critical = true;

  for (size_t tile = 0; tile < result.activities.size(); ++tile) {
    // Idle tiles get no row, so a row's position is not its tile number; the row carries both the
    // logical and the physical tile.
    if (result.activities[tile].empty()) continue;
    internal_assert(tile < schedule.physical_tiles.size() && tile < result.tile_horizons.size(),
                    "timeline tile in range");
    timeline.rows.push_back({static_cast<uint16_t>(tile), schedule.physical_tiles[tile],
                             result.tile_horizons[tile], result.activities[tile]});
  }
  return timeline;
}

}  // namespace vexa
