/*
 * Takes one phase from its production schedule to the best schedule found, with lower bounds that
 * show how much room is left. The production schedule gives the starting order and the transfer
 * timings; the timings feed the bound model, whose strongest bound is the target of the order
 * search. The solver's order and then, on small phases, the exact search may replace the search's
 * result, each only when strictly shorter. Orders are indices into the transfers of the placed
 * phase, so every stage must use that same phase. The production schedule and any shorter winner
 * both pass through finishing, validation and the bound check before they are returned.
 */
#include "explore/phase_exploration.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "explore/bound_model.h"
#include "explore/exact_search.h"
#include "explore/placement_surrogate.h"
#include "explore/transfer_timing.h"
#include "result/schedule_validation.h"
#include "scheduling/pending_transfer.h"
#include "support/checked.h"
#include "support/try.h"

namespace vexa {
namespace {

// Every bound must stay at or below every schedule's horizon.
LoweringResult<void> check_bounds(ExchangePhaseId phase, const PhaseBounds& bounds,
                                  uint32_t horizon) {
  // A bound equal to the horizon passes: it proves the schedule optimal. The first bound above it
  // ends the check, so one error is reported even when several bounds are too high.
  for (const PhaseBound& b : bounds.bounds)
    if (b.cycles > horizon)
      return invariant_error(fmt::format("phase {} {} lower bound {} exceeds horizon {}", phase,
                                         bound_kind_name(b.kind), b.cycles, horizon));
  return {};
}

// Finishes a schedule of the placed phase and checks it as every reported
// result is checked: against the problem it answers and the phase's bounds.
[[nodiscard]] LoweringResult<PhysicalExchangePhase> checked_result(
    const PreparedPhase& placed, ScheduledPending&& scheduled, uint16_t tile_count,
    const ExchangeScheduleProblem& answered, const PhaseBounds& bounds) {
  // The schedule is finished in its result: it is large.
  LoweringResult<ScheduledPhase> finished = placed.finish(std::move(scheduled));
  // A failure to finish is passed on unchanged, before anything reads the result.
  if (!finished) return std::unexpected(finished.error());
  PhysicalExchangePhase& result = finished->result;
  // Validation comes before the bound check, so an invalid schedule is reported as such and not as
  // a bound that is too high.
  VEXA_TRY_VOID(validate_exchange_schedule(tile_count, answered, result));
  VEXA_TRY_VOID(check_bounds(answered.phase, bounds, result.horizon));
  // `result` is a reference into `finished`, so the explicit move is needed to avoid copying the
  // phase.
  return std::move(result);
}

// The critical resource of `order`, placed again, on the phase's surrogate.
[[nodiscard]] CriticalResource order_critical_resource(const PreparedPhase& placed,
                                                       std::span<const TransferTiming> timings,
                                                       std::span<const size_t> order) {
  // Filled by evaluate_order with one optional placement per transfer, indexed by transfer and not
  // by place in the order.
  std::vector<std::optional<TransferPlacement>> placements;
  const std::optional<uint32_t> horizon =
      evaluate_order(placed, order, std::numeric_limits<uint32_t>::max(), &placements);
  // An order that cannot be placed gives an empty CriticalResource, not an error: the resource is
  // extra information, and the exploration still succeeds without it.
  if (!horizon || placements.size() != timings.size()) return {};
  std::vector<uint32_t> offsets(placements.size(), 0);
  for (size_t t = 0; t < placements.size(); ++t) {
    // A start before the transfer's own send_start would wrap around in the unsigned subtraction
    // below.
    if (!placements[t] || placements[t]->start < timings[t].send_start) return {};
    // The surrogate counts from a transfer's offset, the builder from its first send. With start
    // 130 and send_start 10, the offset is 120.
    offsets[t] = placements[t]->start - timings[t].send_start;
  }
  return critical_resource(surrogate_model(placed.problem, placed.transfers, timings), offsets,
                           *horizon);
}

}  // namespace

LoweringResult<ProductionSchedule> production_schedule(const PreparedPhase& prepared,
                                                       const ExchangeScheduleProblem& problem,
                                                       const SchedulingOptions& scheduling) {
  // The builder is kept because PhaseSchedule carries its tiles along with the schedule.
  LoweringResult<PhaseSchedule> schedule =
      prepared.schedule_phase(scheduling, FinishedBuilder::Kept);
  if (!schedule) return std::unexpected(schedule.error());
  // With width selection the scheduled transfers can differ from those of `problem`, so a problem
  // is rebuilt from them. Validation must compare the result with what was really scheduled.
  ExchangeScheduleProblem scheduled =
      prepared.widths == TransferWidths::AsGiven
          ? problem
          : problem_from_pending(problem.phase, schedule->phase().transfers);
  return ProductionSchedule{std::move(scheduled), std::move(*schedule)};
}

LoweringResult<PhaseExploration> explore_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, TransferWidths widths,
    const SchedulingOptions& scheduling, const SearchLimits& limits,
    const std::function<void(const SearchProgress&)>& progress) {
  VEXA_TRY(const PreparedPhase& prepared, prepare_phase(tile_count, problem, widths));
  LoweringResult<ProductionSchedule> production =
      production_schedule(prepared, problem, scheduling);
  if (!production) return std::unexpected(production.error());
  // The phase whose transfers the production schedule placed: searched orders index them.
  const PreparedPhase& placed = production->schedule.phase();
  const std::vector<PendingTransfer>& transfers = placed.transfers;

  PhaseExploration out;
  out.phase = problem.phase;
  // This refers into `production`, whose scheduled part is moved away further down. Timings, order
  // and endpoint bound must all be read before that move.
  MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
  VEXA_TRY(std::vector<TransferTiming> timings, transfer_timings(schedule, transfers));
  const BoundModel model = bound_model(placed.problem, transfers, std::move(timings));
  out.bounds = phase_lower_bounds(model);
  // Copied, since the schedule that owns the order is about to be moved.
  const std::vector<size_t> production_order = schedule.order;
  const uint32_t endpoint = production->schedule.scheduled.endpoint_lower_bound;
  VEXA_TRY(out.production, checked_result(placed, std::move(production->schedule.scheduled),
                                          tile_count, production->scheduled, out.bounds));

  // A phase small enough for the exact search leaves it three quarters of a
  // time limit: the search finds its best on such phases early.
  const bool exact_size = transfers.size() <= kExactMaxTransfers;
  const auto started = std::chrono::steady_clock::now();
  // The caller's limits stay untouched: the exact search below still needs the full time and the
  // evaluation count. Reaching the target ends any need to search, as no schedule can be shorter
  // than a lower bound.
  SearchLimits bounded = limits;
  bounded.target = out.bounds.best.cycles;
  if (exact_size && !limits.evaluations) bounded.time = limits.time / 4;
  SearchOutcome found =
      search_orders(placed, production_order, out.production.horizon, bounded, progress);
  // The solver's model solution, by offsets, is one more order: kept when shorter.
  if (!out.bounds.solver_order.empty() && found.horizon > out.bounds.best.cycles) {
    // Offsets from the model need not hold in the real builder, so only their order is used and
    // placed again. If that placement fails, the solver's order is dropped and the phase goes on.
    const LoweringResult<ScheduledPending> solved =
        placed.schedule_order(out.bounds.solver_order, ScheduleStrategy::GivenOrder);
    if (solved && solved->schedule.horizon < found.horizon) {
      found.order = out.bounds.solver_order;
      found.horizon = solved->schedule.horizon;
      found.found_by = "solver";
    }
  }
  out.evaluations = found.evaluations;
  out.seconds_to_best = found.seconds_to_best;
  out.search_end = found.end;
  // Production stays the best on a tie, so `found_by` changes only for a strictly shorter
  // schedule.
  std::vector<size_t> best_order = production_order;
  uint32_t best_horizon = out.production.horizon;
  if (found.horizon < best_horizon) {
    best_order = found.order;
    best_horizon = found.horizon;
    out.found_by = found.found_by;
  }
  // Nothing is left to prove once the best horizon meets the bound, and a search that did not
  // finish normally is not followed by a longer one.
  if (exact_size && best_horizon > out.bounds.best.cycles && found.end == SearchEnd::Finished) {
    // Limited by evaluations, the exact search gets placements in proportion
    // and one thread, so that it repeats; limited by time, what the search
    // left of it and every job, however many placements that takes.
    ExactBudget budget;
    if (limits.evaluations) {
      // The multiplication saturates, so a huge evaluation limit ends at the upper clamp instead
      // of wrapping to a small budget.
      budget.nodes = std::clamp(saturating_mul(*limits.evaluations, kExactNodesPerEvaluation),
                                kExactLeastNodes, kExactNodeBudget);
    } else {
      budget.nodes = std::numeric_limits<uint64_t>::max();
      // Counted from the start of the order search, so time that search did not use goes to this
      // one. With a limit of 20 s and a search that stops after 2 s, 18 s remain.
      budget.deadline = started + limits.time;
      budget.jobs = limits.jobs;
    }
    budget.interrupt = limits.interrupt;
    const std::optional<ExactResult> exact =
        solve_exactly(placed, model, best_order, best_horizon, budget);
    // Any result means the search completed, whether it improved the order or proved the given one
    // best.
    out.exact = exact ? ExactSearchEnd::Optimal : ExactSearchEnd::OutOfBudget;
    // An interrupt that arrives after the exact search has its answer does not mark the phase as
    // interrupted.
    if (!exact && limits.interrupt != nullptr && limits.interrupt->load(std::memory_order_relaxed))
      out.search_end = SearchEnd::Interrupted;
    if (exact && exact->finding == ExactFinding::Improved) {
      best_order = exact->order;
      best_horizon = exact->horizon;
      out.found_by = "exact";
      out.seconds_to_best =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
  // Production is already finished and checked, so it is copied as the best without being placed
  // again.
  if (best_horizon >= out.production.horizon) {
    out.best_order = production_order;
    out.best = out.production;
    out.critical = order_critical_resource(placed, model.timings, out.best_order);
    return out;
  }

  // The best order is placed again and finished and checked like a
  // production result before it is reported.
  LoweringResult<ScheduledPending> best =
      placed.schedule_order(best_order, ScheduleStrategy::GivenOrder);
  if (!best) return std::unexpected(best.error());
  // The searches and the builder must agree on the horizon of an order. A difference means one of
  // them computed it wrongly, so no result is reported.
  if (best->schedule.horizon != best_horizon)
    return invariant_error(fmt::format("phase {} best order horizon {} differs from searched {}",
                                       problem.phase, best->schedule.horizon, best_horizon));
  // These two fields describe the phase and not this order, so they are carried over from
  // production.
  best->initial_horizon = out.production.horizon;
  best->endpoint_lower_bound = endpoint;
  VEXA_TRY(out.best,
           checked_result(placed, std::move(*best), tile_count, production->scheduled, out.bounds));
  out.best_order = std::move(best_order);
  out.critical = order_critical_resource(placed, model.timings, out.best_order);
  return out;
}

// From 200 to 150 cycles is 25 percent. The test for a best that is no shorter also keeps the
// unsigned subtraction from wrapping.
double improvement_percent(uint32_t production, uint32_t best) {
  if (production == 0 || best >= production) return 0;
  return 100.0 * static_cast<double>(production - best) / static_cast<double>(production);
}

// Measured against the bound, not the schedule: 120 cycles over a bound of 100 is a gap of 20
// percent.
double optimality_gap_percent(uint32_t best, uint32_t bound) {
  if (bound == 0 || best <= bound) return 0;
  return 100.0 * static_cast<double>(best - bound) / static_cast<double>(bound);
}

}  // namespace vexa
