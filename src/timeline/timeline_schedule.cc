#include "timeline/timeline_schedule.h"

#include <utility>

#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"

namespace vexa {
namespace {

// The timeline's view of a finished phase scheduled as `scheduled_problem`.
[[nodiscard]] LoweringResult<TimelineSchedule> timeline_schedule(
    uint16_t tile_count, ExchangeScheduleProblem scheduled_problem, ScheduledPhase phase) {
  // The tile count has been accepted by the scheduling, so this cannot fail.
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  TimelineSchedule timeline;
  timeline.scheduled = std::move(scheduled_problem);
  timeline.result = std::move(phase.result);
  timeline.placements = std::move(phase.placements);
  timeline.strategy = phase.strategy;
  timeline.physical_tiles = topology->physical_tiles();
  return timeline;
}

}  // namespace

LoweringResult<TimelineSchedule> schedule_timeline_phase(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         bool select_widths) {
  if (select_widths) {
    // A fresh cache holds no recipe, so this is the full optimization that
    // `vexa-tests --select-widths` measures.
    ExchangeScheduleCache cache;
    LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> selected =
        cache.schedule_phase(tile_count, problem);
    if (!selected) return std::unexpected(selected.error());
    return timeline_schedule(tile_count, std::move(selected->first), std::move(selected->second));
  }
  LoweringResult<ScheduledPhase> scheduled = schedule_exchange_phase(tile_count, problem);
  if (!scheduled) return std::unexpected(scheduled.error());
  return timeline_schedule(tile_count, problem, std::move(*scheduled));
}

}  // namespace vexa
