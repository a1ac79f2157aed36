#include "scheduling/pipeline.h"

#include <utility>

namespace vexa {

LoweringResult<ScheduledPhase> schedule_exchange_phase(uint16_t tile_count,
                                                       const ExchangeScheduleProblem& problem,
                                                       const SchedulingOptions& options) {
  const LoweringResult<PreparedPhase> prepared =
      prepare_phase(tile_count, problem, TransferWidths::AsGiven);
  if (!prepared) return std::unexpected(prepared.error());
  // The widths are as given, so the phase's own transfers are scheduled.
  LoweringResult<ScheduledPending> scheduled =
      prepared->schedule_transfers(options, FinishedBuilder::Released);
  if (!scheduled) return std::unexpected(scheduled.error());
  return prepared->finish(std::move(*scheduled));
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options) {
  LoweringResult<ScheduledPhase> scheduled = schedule_exchange_phase(tile_count, problem, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::move(scheduled->result);
}

}  // namespace vexa
