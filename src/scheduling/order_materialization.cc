#include "scheduling/order_materialization.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "exchange/encoder_state.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

// Per tile, how many transfers still to be placed change its program (a
// placement changes the programs of the transfer's own tiles, its partner's
// included, and of no other): a tile's program is complete when none is
// left, and whether it can be encoded then is what the trial encoding finds.
class CompletePrograms {
 public:
  CompletePrograms(std::span<const PendingTransfer> transfers, uint16_t tile_count)
      : pending_(tile_count, 0) {
    for (const PendingTransfer& transfer : transfers)
      transfer.for_each_tile([&](uint16_t tile) {
        if (tile < pending_.size()) ++pending_[tile];
      });
  }

  // After `placed` is appended: encodes every program it completed, failing
  // with the first that cannot be encoded. The encodings are not kept:
  // candidates rarely get to their trial encoding.
  [[nodiscard]] ExchangeResult<void> check_completed(const PhaseProgramBuilder& builder,
                                                     const PendingTransfer& placed) {
    ExchangeResult<void> result;
    placed.for_each_tile([&](uint16_t tile) {
      if (tile >= pending_.size() || --pending_[tile] != 0 || !result) return;
      const TileProgramSchedule& program = builder.tiles()[tile];
      if (program.horizon == 0) return;  // no program, as in the trial encoding
      result = program.encodable(scratch_);
    });
    return result;
  }

 private:
  std::vector<uint32_t> pending_;
  EncoderState scratch_;
};

/// Both forms: with a horizon to beat, none once the horizon reaches it.
LoweringResult<std::optional<TrialSchedule>> materialize_order(
    const PhaseInputs& phase, std::span<const size_t> order, EncodingValidation validation,
    std::optional<uint32_t> horizon_to_beat, CandidateFailure failure) {
  const SchedulingProblem& problem = phase.problem;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule(problem.tile_count, transfers);
  std::vector<LastTransfers> last_transfers(problem.tile_count);
  std::vector<std::optional<uint32_t>> finish(transfers.size());
  std::optional<CompletePrograms> complete;
  if (failure == CandidateFailure::FirstCertain) complete.emplace(transfers, problem.tile_count);

  for (size_t t : order) {
    if (t >= transfers.size() || finish[t])
      return invariant_error("exchange order is not a topological permutation");
    uint32_t not_before = 0;
    for (size_t p : problem.predecessors[t]) {
      if (!finish[p]) return invariant_error("exchange order is not a topological permutation");
      not_before = std::max(not_before, *finish[p]);
    }
    VEXA_TRY(finish[t], schedule.append(phase, t, not_before, validation, last_transfers));
    if (horizon_to_beat && schedule.builder.horizon() >= *horizon_to_beat) return std::nullopt;
    if (!complete) continue;
    VEXA_TRY_VOID(complete->check_completed(schedule.builder, transfers[t]));
  }
  schedule.complete();

  VEXA_TRY(FinishedPhase trial, schedule.builder.finish());
  return TrialSchedule{std::move(schedule), std::move(trial), validation};
}

}  // namespace

LoweringResult<TrialSchedule> materialize_schedule_order(const PhaseInputs& phase,
                                                         std::span<const size_t> order,
                                                         EncodingValidation validation) {
  LoweringResult<std::optional<TrialSchedule>> whole =
      materialize_order(phase, order, validation, std::nullopt, CandidateFailure::Exact);
  if (!whole) return std::unexpected(std::move(whole.error()));
  internal_assert(whole->has_value(), "an order without a horizon to beat is materialized");
  return std::move(**whole);
}

LoweringResult<std::optional<TrialSchedule>> materialize_shorter_order(
    const PhaseInputs& phase, std::span<const size_t> order, EncodingValidation validation,
    uint32_t horizon_to_beat, CandidateFailure failure) {
  return materialize_order(phase, order, validation, horizon_to_beat, failure);
}

}  // namespace vexa
