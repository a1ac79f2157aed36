#pragma once
// One phase explored: scheduled exactly as vexa-tests schedules it, bounded
// from below, searched for shorter schedules, and the best schedule finished
// and validated like any production result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "explore/critical_resource.h"
#include "explore/lower_bounds.h"
#include "explore/order_search.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// How the exact search over every order ended for a phase.
enum class ExactSearchEnd : uint8_t {
  /// Not run: the phase is too large, or its bound proves the best optimal.
  NotRun,
  /// Its budget ended first: nothing is claimed.
  OutOfBudget,
  /// It finished: no order of the phase has a shorter schedule than the best.
  Optimal,
};

/// What was found for one phase.
struct PhaseExploration {
  ExchangePhaseId phase = 0;
  /// The production schedule, finished and validated.
  PhysicalExchangePhase production;
  /// Every bound and the strongest.
  PhaseBounds bounds;
  /// The best transfer order (indices into the scheduled transfers).
  std::vector<size_t> best_order;
  /// The best schedule, finished and validated (the production one when
  /// nothing shorter was found).
  PhysicalExchangePhase best;
  uint64_t evaluations = 0;
  double seconds_to_best = 0;
  /// The start rule or move that produced the best schedule ("production" when none beat it).
  std::string found_by = "production";
  /// The resource the best schedule's critical path runs through most.
  CriticalResource critical;
  /// How the exact search ended.
  ExactSearchEnd exact = ExactSearchEnd::NotRun;
  /// Whether the search went to its end or was interrupted (the best
  /// schedule is then the best found until the interrupt).
  SearchEnd search_end = SearchEnd::Finished;
};

/// Explores `problem`, its production schedule made under `scheduling`. The
/// schedule, its finishing and validation fail as the same calls of
/// vexa-tests fail; a bound above a schedule's horizon fails
/// with an invariant error (it would be a fault of the bound). A search cut
/// short by `limits.interrupt` is finished and checked all the same.
LoweringResult<PhaseExploration> explore_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, TransferWidths widths,
    const SchedulingOptions& scheduling, const SearchLimits& limits,
    const std::function<void(const SearchProgress&)>& progress);

/// The phase's transfers as scheduled: the problem itself, or with width
/// selection the transfers rebuilt from the chosen widths; with the pipeline's
/// schedule of them.
struct ProductionSchedule {
  ExchangeScheduleProblem scheduled;
  /// The schedule, its builder's tiles kept; it must not outlive the phase.
  PhaseSchedule schedule;
};

/// The production schedule of `prepared`, prepared from `problem`, through the
/// call that `schedule_exchange_problem` and a recipe cache holding no recipe
/// make (`PreparedPhase::schedule_phase`), before it is finished; under
/// `scheduling`.
LoweringResult<ProductionSchedule> production_schedule(const PreparedPhase& prepared,
                                                       const ExchangeScheduleProblem& problem,
                                                       const SchedulingOptions& scheduling);

/// 100 x (production - best) / production; 0 for a zero horizon.
double improvement_percent(uint32_t production, uint32_t best);

/// 100 x (best - bound) / bound; 0 for a zero bound.
double optimality_gap_percent(uint32_t best, uint32_t bound);

}  // namespace vexa
