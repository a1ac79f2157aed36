#include "timeline/timeline_schedule.h"

#include <optional>
#include <utility>

#include "scheduling/pending_transfer.h"
#include "scheduling/prepared_phase.h"
#include "support/try.h"

namespace vexa {
namespace {

// The timeline's view of `scheduled`, a schedule of `placed`'s transfers,
// which are `scheduled_problem`'s.
[[nodiscard]] LoweringResult<TimelineSchedule> timeline_schedule(
    ExchangeScheduleProblem scheduled_problem, const PreparedPhase& placed,
    ScheduledPending scheduled) {
  LoweringResult<ScheduledPhase> phase = placed.finish(std::move(scheduled));
  if (!phase) return std::unexpected(phase.error());
  TimelineSchedule timeline;
  timeline.scheduled = std::move(scheduled_problem);
  timeline.result = std::move(phase->result);
  timeline.placements = std::move(phase->placements);
  timeline.strategy = phase->strategy;
  timeline.physical_tiles = placed.topology.physical_tiles();
  return timeline;
}

// The problem as `placed` scheduled it: `problem` itself with the widths as
// given, else the transfers rebuilt from the chosen widths.
[[nodiscard]] ExchangeScheduleProblem scheduled_problem(const ExchangeScheduleProblem& problem,
                                                        TransferWidths widths,
                                                        const PreparedPhase& placed) {
  if (widths == TransferWidths::AsGiven) return problem;
  return problem_from_pending(problem.phase, placed.transfers);
}

}  // namespace

LoweringResult<TimelineSchedule> schedule_timeline_phase(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         TransferWidths widths,
                                                         const SchedulingOptions& scheduling) {
  // With chosen widths this is the full optimization that
  // `vexa-tests --select-widths` measures with a cache holding no recipe.
  VEXA_TRY(const PreparedPhase& prepared, prepare_phase(tile_count, problem, widths));
  // The schedule is large: it is moved on from its result, not into a variable.
  LoweringResult<PhaseSchedule> scheduled =
      prepared.schedule_phase(scheduling, FinishedBuilder::Released);
  if (!scheduled) return std::unexpected(scheduled.error());
  const PreparedPhase& placed = scheduled->phase();
  return timeline_schedule(scheduled_problem(problem, widths, placed), placed,
                           std::move(scheduled->scheduled));
}

LoweringResult<TimelineSchedule> schedule_timeline_order(uint16_t tile_count,
                                                         const ExchangeScheduleProblem& problem,
                                                         TransferWidths widths,
                                                         const SchedulingOptions& scheduling,
                                                         std::span<const size_t> order) {
  VEXA_TRY(const PreparedPhase& prepared, prepare_phase(tile_count, problem, widths));
  // The widths the production run chooses are the ones the order indexes.
  std::optional<PhaseSchedule> chosen;
  if (widths == TransferWidths::Chosen) {
    VEXA_TRY(chosen, prepared.schedule_phase(scheduling, FinishedBuilder::Released));
  }
  const PreparedPhase& placed = chosen ? chosen->phase() : prepared;
  LoweringResult<ScheduledPending> schedule =
      placed.schedule_order(order, ScheduleStrategy::GivenOrder);
  if (!schedule) return std::unexpected(schedule.error());
  return timeline_schedule(scheduled_problem(problem, widths, placed), placed,
                           std::move(*schedule));
}

}  // namespace vexa
