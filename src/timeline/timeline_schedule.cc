#include "timeline/timeline_schedule.h"

#include <algorithm>
#include <utility>

#include "scheduling/lower_bound.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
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
                                                         WidthSelection widths,
                                                         const SchedulingOptions& scheduling) {
  if (widths == WidthSelection::On) {
    // A fresh cache holds no recipe, so this is the full optimization that
    // `vexa-tests --select-widths` measures.
    ExchangeScheduleCache cache;
    LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> selected =
        cache.schedule_phase(tile_count, problem, scheduling);
    if (!selected) return std::unexpected(selected.error());
    return timeline_schedule(tile_count, std::move(selected->first), std::move(selected->second));
  }
  LoweringResult<ScheduledPhase> scheduled =
      schedule_exchange_phase(tile_count, problem, scheduling);
  if (!scheduled) return std::unexpected(scheduled.error());
  return timeline_schedule(tile_count, problem, std::move(*scheduled));
}

LoweringResult<TimelineSchedule> schedule_timeline_order(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         WidthSelection widths,
                                                         const SchedulingOptions& scheduling,
                                                         std::span<const size_t> order) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  ExchangeScheduleProblem scheduled_problem = problem;
  if (widths == WidthSelection::On) {
    if (std::any_of(transfers->begin(), transfers->end(), [](const PendingTransfer& t) {
          return t.width == ExchangeItemWidth::Paired64;
        }))
      return invalid_snapshot("width selection requires an ordinary-transfer capture");
    // The widths the production run chooses are the ones the order indexes.
    ExchangeScheduleCache cache;
    LoweringResult<OwnedPendingSchedule> selected =
        cache.select(problem.phase, *topology, std::move(*transfers), tile_count,
                     FinishedBuilder::Released, scheduling);
    if (!selected) return std::unexpected(selected.error());
    transfers = std::move(selected->transfers);
    scheduled_problem = problem_from_pending(problem.phase, *transfers);
  }
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(*transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());

  const SchedulingProblem model(*transfers, tile_count);
  LoweringResult<TrialSchedule> schedule =
      materialize_order_with_alignment_retry({*topology, model, *receive}, order);
  if (!schedule) return std::unexpected(schedule.error());
  const uint32_t horizon = schedule->schedule.horizon;
  LoweringResult<ScheduledPhase> finished = finish_exchange_run(
      tile_count, problem.phase, *transfers, std::move(receive->incoming_bases),
      ScheduledPending{std::move(schedule->schedule), ScheduleStrategy::GivenOrder, 0, horizon,
                       endpoint_work_lower_bound(*transfers, tile_count),
                       std::move(schedule->finished)});
  if (!finished) return std::unexpected(finished.error());
  return timeline_schedule(tile_count, std::move(scheduled_problem), std::move(*finished));
}

}  // namespace vexa
