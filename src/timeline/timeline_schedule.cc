#include "timeline/timeline_schedule.h"

#include <algorithm>
#include <utility>

#include "scheduling/lower_bound.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"
#include "scheduling/problem.h"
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

LoweringResult<TimelineSchedule> schedule_timeline_order(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         bool select_widths,
                                                         std::span<const size_t> order) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  ExchangeScheduleProblem scheduled_problem = problem;
  if (select_widths) {
    if (std::any_of(transfers->begin(), transfers->end(), [](const PendingTransfer& t) {
          return t.width == ExchangeItemWidth::Paired64;
        }))
      return invalid_snapshot("width selection requires an ordinary-transfer capture");
    // The widths the production run chooses are the ones the order indexes.
    ExchangeScheduleCache cache;
    LoweringResult<OwnedPendingSchedule> selected =
        cache.select(problem.phase, *topology, std::move(*transfers), tile_count);
    if (!selected) return std::unexpected(selected.error());
    transfers = std::move(selected->transfers);
    scheduled_problem = problem_from_pending(problem.phase, *transfers);
  }
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(*transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());

  const SchedulingProblem model(*transfers, tile_count);
  LoweringResult<MaterializedSchedule> schedule = materialize_schedule_order(
      *topology, model, receive->incoming_bases, receive->incoming_counts, order, false);
  if (!schedule && schedule.error().is_schedule("SENDPICP instruction alignment"))
    schedule = materialize_schedule_order(*topology, model, receive->incoming_bases,
                                          receive->incoming_counts, order, true);
  if (!schedule) return std::unexpected(schedule.error());
  const uint32_t horizon = schedule->horizon;
  return finish_timeline(tile_count, std::move(scheduled_problem),
                         std::move(receive->incoming_bases),
                         ScheduledPending{std::move(*schedule), "order", 0, horizon,
                                          endpoint_work_lower_bound(*transfers, tile_count)},
                         *topology);
}

}  // namespace vexa
