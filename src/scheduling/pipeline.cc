#include "scheduling/pipeline.h"

#include <utility>

#include "support/try.h"

namespace vexa {

LoweringResult<ScheduledPhase> schedule_exchange_phase(uint16_t tile_count,
                                                       const ExchangeScheduleProblem& problem,
                                                       const SchedulingOptions& options) {
  // Bound by reference: a prepared phase stays where it was built.
  VEXA_TRY(const PreparedPhase& prepared,
           prepare_phase(tile_count, problem, TransferWidths::AsGiven, options));
  // The widths are as given, so the phase's own transfers are scheduled. The
  // schedule is large: it is moved on from its result, not into a variable.
  LoweringResult<ScheduledPending> scheduled =
      prepared.schedule_transfers(options, FinishedBuilder::Released);
  if (!scheduled) return std::unexpected(scheduled.error());
  return prepared.finish(std::move(*scheduled));
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options) {
  LoweringResult<ScheduledPhase> scheduled = schedule_exchange_phase(tile_count, problem, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::move(scheduled->result);
}

}  // namespace vexa
