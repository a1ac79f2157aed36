#include "scheduling/improvement_search.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "scheduling/lower_bound.h"
#include "scheduling/order/matching_wave_order.h"
#include "scheduling/order/neighborhood_order.h"
#include "scheduling/order_materialization.h"

namespace vexa {
namespace {

// Candidates are placed without the alignment check. Where the greedy
// programs broke the rule, theirs mostly do too, and giving each up at its
// first complete program that cannot be encoded saves most of its
// placements; elsewhere those early encodings would mostly be spent on
// candidates that lose on their horizon.
[[nodiscard]] CandidateFailure candidate_failure(EncodingValidation greedy_validation) {
  return greedy_validation == EncodingValidation::Incremental ? CandidateFailure::FirstCertain
                                                              : CandidateFailure::Exact;
}

// The matching-wave order is tried for two transfers or more, each with one
// destination.
[[nodiscard]] bool all_point_to_point(std::span<const PendingTransfer> transfers) {
  return transfers.size() >= 2 &&
         std::all_of(transfers.begin(), transfers.end(),
                     [](const auto& t) { return t.destinations.size() == 1; });
}

// Finishes the best schedule's programs, if that is not done, and releases
// its tiles, when the caller wants the builder released; a schedule whose
// programs cannot be finished keeps its tiles.
void release_finished(ScheduledPending& result, FinishedBuilder finished_builder) {
  if (finished_builder != FinishedBuilder::Released) return;
  if (!result.finished) {
    ExchangeResult<FinishedPhase> finished = result.schedule.builder.finish();
    if (!finished) return;
    result.finished = std::move(*finished);
  }
  result.schedule.builder.release_tiles();
}

}  // namespace

ScheduledPending improve_pending_schedule(const PhaseInputs& phase, TrialSchedule greedy,
                                          FinishedBuilder finished_builder) {
  const SchedulingProblem& problem = phase.problem;
  const CandidateFailure failure = candidate_failure(greedy.validation);
  const uint32_t lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count);
  const uint32_t initial_horizon = greedy.schedule.horizon;
  ScheduledPending result{
      std::move(greedy.schedule), ScheduleStrategy::FullDuplex, 0, initial_horizon, lower_bound,
      std::move(greedy.finished)};
  release_finished(result, finished_builder);
  // A candidate counts only when it is strictly shorter than the best so far;
  // one that fails or is not shorter leaves the best as it is.
  auto shorter = [&](std::span<const size_t> order) -> std::optional<TrialSchedule> {
    LoweringResult<std::optional<TrialSchedule>> candidate = materialize_shorter_order(
        phase, order, EncodingValidation::Deferred, result.schedule.horizon, failure);
    if (!candidate || !*candidate || (*candidate)->schedule.horizon >= result.schedule.horizon)
      return std::nullopt;
    return std::move(**candidate);
  };
  auto keep = [&](TrialSchedule candidate, ScheduleStrategy strategy) {
    result.schedule = std::move(candidate.schedule);
    result.finished = std::move(candidate.finished);
    result.strategy = strategy;
    release_finished(result, finished_builder);
  };

  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (all_point_to_point(transfers)) {
    const std::optional<std::vector<size_t>> waves =
        point_to_point_matching_wave_order(transfers, problem, result.schedule.order);
    if (waves) {
      if (std::optional<TrialSchedule> candidate = shorter(*waves))
        keep(std::move(*candidate), ScheduleStrategy::MatchingWaves);
    }
  }

  for (;;) {
    const std::vector<size_t> proposal = critical_neighborhood_order(
        transfers, problem, result.schedule.order, result.schedule.placements);
    if (proposal == result.schedule.order) break;
    std::optional<TrialSchedule> candidate = shorter(proposal);
    if (!candidate) break;
    keep(std::move(*candidate), ScheduleStrategy::CriticalNeighborhood);
    ++result.neighborhood_improvements;
  }
  return result;
}

}  // namespace vexa
