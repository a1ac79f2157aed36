#include "explore/phase_exploration.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "explore/bound_model.h"
#include "explore/transfer_timing.h"
#include "result/schedule_validation.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"

namespace vexa {
namespace {

// Every bound must stay at or below every schedule's horizon.
LoweringResult<void> check_bounds(ExchangePhaseId phase, const PhaseBounds& bounds,
                                  uint32_t horizon) {
  for (const PhaseBound& b : bounds.bounds)
    if (b.cycles > horizon)
      return invariant_error(fmt::format("phase {} {} lower bound {} exceeds horizon {}", phase,
                                         bound_kind_name(b.kind), b.cycles, horizon));
  return {};
}

}  // namespace

LoweringResult<ProductionSchedule> production_schedule(uint16_t tile_count,
                                                       const ExchangeScheduleProblem& problem,
                                                       WidthSelection widths,
                                                       const SchedulingOptions& scheduling) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  if (widths == WidthSelection::Off) {
    LoweringResult<OwnedPendingSchedule> owned = optimize_owned_pending(
        *topology, std::move(*transfers), tile_count, FinishedBuilder::Kept, scheduling);
    if (!owned) return std::unexpected(owned.error());
    return ProductionSchedule{problem, std::move(*owned)};
  }
  if (std::any_of(transfers->begin(), transfers->end(),
                  [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }))
    return invalid_snapshot("width selection requires an ordinary-transfer capture");
  // A fresh cache holds no recipe: this is the full optimization.
  ExchangeScheduleCache cache;
  LoweringResult<OwnedPendingSchedule> owned =
      cache.select(problem.phase, *topology, std::move(*transfers), tile_count,
                   FinishedBuilder::Kept, scheduling);
  if (!owned) return std::unexpected(owned.error());
  ExchangeScheduleProblem scheduled = problem_from_pending(problem.phase, owned->transfers);
  return ProductionSchedule{std::move(scheduled), std::move(*owned)};
}

LoweringResult<PhaseExploration> explore_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, WidthSelection widths,
    const SchedulingOptions& scheduling, const SearchLimits& limits,
    const std::function<void(const SearchProgress&)>& progress) {
  LoweringResult<ProductionSchedule> production =
      production_schedule(tile_count, problem, widths, scheduling);
  if (!production) return std::unexpected(production.error());
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  const std::vector<PendingTransfer>& transfers = production->owned.transfers;
  const ReceiveConfiguration& receive = production->owned.receive;
  const SchedulingProblem model_problem(transfers, tile_count);

  PhaseExploration out;
  out.phase = problem.phase;
  MaterializedSchedule& schedule = production->owned.scheduled.schedule;
  LoweringResult<std::vector<TransferTiming>> timings = transfer_timings(schedule, transfers);
  if (!timings) return std::unexpected(timings.error());
  out.bounds = phase_lower_bounds(bound_model(model_problem, transfers, std::move(*timings)));
  const std::vector<size_t> production_order = schedule.order;
  const uint32_t endpoint = production->owned.scheduled.endpoint_lower_bound;

  LoweringResult<ScheduledPhase> production_phase =
      finish_exchange_run(tile_count, problem.phase, transfers, receive.incoming_bases,
                          std::move(production->owned.scheduled));
  if (!production_phase) return std::unexpected(production_phase.error());
  LoweringResult<PhysicalExchangePhase> finished = std::move(production_phase->result);
  if (LoweringResult<void> valid =
          validate_exchange_schedule(tile_count, production->scheduled, *finished);
      !valid)
    return std::unexpected(valid.error());
  out.production = std::move(*finished);
  if (LoweringResult<void> sound = check_bounds(problem.phase, out.bounds, out.production.horizon);
      !sound)
    return std::unexpected(sound.error());

  SearchLimits bounded = limits;
  bounded.target = out.bounds.best.cycles;
  const SearchOutcome found = search_orders({*topology, model_problem, receive}, production_order,
                                            out.production.horizon, bounded, progress);
  out.evaluations = found.evaluations;
  out.seconds_to_best = found.seconds_to_best;
  out.search_end = found.end;
  if (found.horizon >= out.production.horizon) {
    out.best_order = production_order;
    out.best = out.production;
    return out;
  }

  // The best order is placed again and finished and checked like a
  // production result before it is reported.
  LoweringResult<TrialSchedule> best =
      materialize_order_with_alignment_retry({*topology, model_problem, receive}, found.order);
  if (!best) return std::unexpected(best.error());
  if (best->schedule.horizon != found.horizon)
    return invariant_error(fmt::format("phase {} best order horizon {} differs from searched {}",
                                       problem.phase, best->schedule.horizon, found.horizon));
  const uint32_t horizon = best->schedule.horizon;
  LoweringResult<ScheduledPhase> best_phase = finish_exchange_run(
      tile_count, problem.phase, transfers, receive.incoming_bases,
      ScheduledPending{std::move(best->schedule), ScheduleStrategy::GivenOrder, 0,
                       out.production.horizon, endpoint, std::move(best->finished)});
  if (!best_phase) return std::unexpected(best_phase.error());
  LoweringResult<PhysicalExchangePhase> best_finished = std::move(best_phase->result);
  if (LoweringResult<void> valid =
          validate_exchange_schedule(tile_count, production->scheduled, *best_finished);
      !valid)
    return std::unexpected(valid.error());
  if (LoweringResult<void> sound = check_bounds(problem.phase, out.bounds, horizon); !sound)
    return std::unexpected(sound.error());
  out.best_order = found.order;
  out.best = std::move(*best_finished);
  return out;
}

double improvement_percent(uint32_t production, uint32_t best) {
  if (production == 0 || best >= production) return 0;
  return 100.0 * static_cast<double>(production - best) / static_cast<double>(production);
}

double optimality_gap_percent(uint32_t best, uint32_t bound) {
  if (bound == 0 || best <= bound) return 0;
  return 100.0 * static_cast<double>(best - bound) / static_cast<double>(bound);
}

}  // namespace vexa
