#include "timeline/timeline_schedule.h"

#include <algorithm>
#include <utility>

#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/reuse/schedule_cache.h"

namespace vexa {
namespace {

// Takes what the timeline needs from the best schedule, then finishes it into
// the result exactly as the pipeline does.
LoweringResult<TimelineSchedule> finish_timeline(uint16_t tile_count,
                                                 ExchangeScheduleProblem scheduled_problem,
                                                 std::vector<uint32_t> incoming_bases,
                                                 ScheduledPending scheduled,
                                                 const Topology& topology) {
  TimelineSchedule timeline;
  timeline.placements = scheduled.schedule.placements;
  timeline.strategy = scheduled.strategy;
  timeline.physical_tiles = topology.physical_tiles();
  const ExchangePhaseId phase = scheduled_problem.phase;
  LoweringResult<PhysicalExchangePhase> result =
      finish_exchange_run(tile_count, phase, std::move(incoming_bases), std::move(scheduled));
  if (!result) return std::unexpected(result.error());
  timeline.scheduled = std::move(scheduled_problem);
  timeline.result = std::move(*result);
  return timeline;
}

}  // namespace

LoweringResult<TimelineSchedule> schedule_timeline_phase(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         bool select_widths) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());

  if (!select_widths) {
    LoweringResult<ReceiveConfiguration> receive = receive_configuration(*transfers, tile_count);
    if (!receive) return std::unexpected(receive.error());
    LoweringResult<ScheduledPending> scheduled =
        optimize_pending_schedule(*topology, *transfers, *receive, tile_count);
    if (!scheduled) return std::unexpected(scheduled.error());
    return finish_timeline(tile_count, problem, std::move(receive->incoming_bases),
                           std::move(*scheduled), *topology);
  }

  if (std::any_of(transfers->begin(), transfers->end(),
                  [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }))
    return invalid_snapshot("width selection requires an ordinary-transfer capture");
  // A fresh cache holds no recipe, so this is the full optimization that
  // `vexa-tests --select-widths` measures.
  ExchangeScheduleCache cache;
  LoweringResult<OwnedPendingSchedule> selected =
      cache.select(problem.phase, *topology, std::move(*transfers), tile_count);
  if (!selected) return std::unexpected(selected.error());
  return finish_timeline(tile_count, problem_from_pending(problem.phase, selected->transfers),
                         std::move(selected->receive.incoming_bases),
                         std::move(selected->scheduled), *topology);
}

}  // namespace vexa
