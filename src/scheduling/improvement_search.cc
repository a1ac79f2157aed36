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

// Finishes a best schedule's programs, if that is not done, and releases its
// tiles, when the caller wants the builder released; a schedule whose
// programs cannot be finished keeps its tiles.
void release_finished(MaterializedSchedule& schedule, std::optional<FinishedPhase>& finished,
                      FinishedBuilder finished_builder) {
  if (finished_builder != FinishedBuilder::Released) return;
  if (!finished) {
    ExchangeResult<FinishedPhase> encoded = schedule.builder.finish();
    if (!encoded) return;
    finished = std::move(*encoded);
  }
  schedule.builder.release_tiles();
}

// The search's result before any candidate: `greedy` as it is.
[[nodiscard]] ScheduledPending pending_greedy(const PhaseInputs& phase, TrialSchedule greedy) {
  const SchedulingProblem& problem = phase.problem;
  const uint32_t lower_bound = endpoint_work_lower_bound(problem.transfers, problem.tile_count);
  const uint32_t initial_horizon = greedy.schedule.horizon;
  return ScheduledPending{
      std::move(greedy.schedule), ScheduleStrategy::FullDuplex, 0, initial_horizon, lower_bound,
      std::move(greedy.finished)};
}

// The search proper: candidates proposed from the best schedule so far,
// `best()`, each handed to `keep` with what produced it when it is strictly
// shorter; one that fails or is not shorter ends the search. Returns the
// number of neighbourhood repairs kept.
template <typename Best, typename Keep>
uint64_t search_from(const PhaseInputs& phase, CandidateFailure failure, const Best& best,
                     const Keep& keep) {
  const SchedulingProblem& problem = phase.problem;
  auto shorter = [&](std::span<const size_t> order) -> std::optional<TrialSchedule> {
    const uint32_t horizon = best().horizon;
    LoweringResult<std::optional<TrialSchedule>> candidate =
        materialize_shorter_order(phase, order, EncodingValidation::Deferred, horizon, failure);
    if (!candidate || !*candidate || (*candidate)->schedule.horizon >= horizon) return std::nullopt;
    return std::move(**candidate);
  };

  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (all_point_to_point(transfers)) {
    const std::optional<std::vector<size_t>> waves =
        point_to_point_matching_wave_order(transfers, problem, best().order);
    if (waves) {
      if (std::optional<TrialSchedule> candidate = shorter(*waves))
        keep(std::move(*candidate), ScheduleStrategy::MatchingWaves);
    }
  }

  uint64_t improvements = 0;
  for (;;) {
    const std::vector<size_t> proposal =
        critical_neighborhood_order(transfers, problem, best().order, best().placements);
    if (proposal == best().order) break;
    std::optional<TrialSchedule> candidate = shorter(proposal);
    if (!candidate) break;
    keep(std::move(*candidate), ScheduleStrategy::CriticalNeighborhood);
    ++improvements;
  }
  return improvements;
}

}  // namespace

ImprovementOutcome search_improvements(const PhaseInputs& phase, const MaterializedSchedule& greedy,
                                       EncodingValidation greedy_validation,
                                       FinishedBuilder finished_builder) {
  ImprovementOutcome outcome;
  outcome.neighborhood_improvements = search_from(
      phase, candidate_failure(greedy_validation),
      [&]() -> const MaterializedSchedule& {
        return outcome.best ? outcome.best->schedule : greedy;
      },
      [&](TrialSchedule candidate, ScheduleStrategy strategy) {
        outcome.best = std::move(candidate);
        outcome.strategy = strategy;
        release_finished(outcome.best->schedule, outcome.best->finished, finished_builder);
      });
  return outcome;
}

ScheduledPending apply_improvements(const PhaseInputs& phase, TrialSchedule greedy,
                                    ImprovementOutcome outcome, FinishedBuilder finished_builder) {
  ScheduledPending result = pending_greedy(phase, std::move(greedy));
  result.neighborhood_improvements = outcome.neighborhood_improvements;
  if (!outcome.best) {
    release_finished(result.schedule, result.finished, finished_builder);
    return result;
  }
  result.schedule = std::move(outcome.best->schedule);
  result.finished = std::move(outcome.best->finished);
  result.strategy = outcome.strategy;
  return result;
}

ScheduledPending improve_pending_schedule(const PhaseInputs& phase, TrialSchedule greedy,
                                          FinishedBuilder finished_builder) {
  const CandidateFailure failure = candidate_failure(greedy.validation);
  ScheduledPending result = pending_greedy(phase, std::move(greedy));
  // Released before the search, which then holds the best schedule at its
  // programs, activities and placements while it builds the next candidate;
  // each kept candidate takes the place of the one before.
  release_finished(result.schedule, result.finished, finished_builder);
  result.neighborhood_improvements = search_from(
      phase, failure, [&]() -> const MaterializedSchedule& { return result.schedule; },
      [&](TrialSchedule candidate, ScheduleStrategy strategy) {
        result.schedule = std::move(candidate.schedule);
        result.finished = std::move(candidate.finished);
        result.strategy = strategy;
        release_finished(result.schedule, result.finished, finished_builder);
      });
  return result;
}

}  // namespace vexa
