#include "explore/solver_bound.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "explore/bound_model.h"
#include "explore/bound_model_fixtures.h"
#include "explore/lower_bounds.h"
#include "explore/phase_exploration.h"
#include "explore/transfer_timing.h"
#include "generator/snapshot_generator.h"

namespace vexa {

namespace {

using fixtures::memory_cycle;
using fixtures::multicast_triangle;

// `order` holds every transfer once, each after the transfers it depends on.
bool respects_dependencies(const BoundModel& model, const std::vector<size_t>& order) {
  std::vector<size_t> position(model.timings.size(), SIZE_MAX);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= position.size() || position[order[i]] != SIZE_MAX) return false;
    position[order[i]] = i;
  }
  for (size_t t = 0; t < model.timings.size(); ++t) {
    if (position[t] == SIZE_MAX) return false;
    for (size_t p : model.predecessors[t])
      if (position[p] > position[t]) return false;
  }
  return true;
}

PhaseBound solve(const BoundModel& model, uint32_t known, const SolverLimits& limits = {}) {
  return solver_bound(model, dependency_reach(model), known, limits);
}

struct OptimumCase {
  const char* name;
  BoundModel model;
  uint32_t optimum;
};

// Phases whose optimum is known by hand: the search finishes there, from
// below the optimum as from the strongest other bound.
TEST(SolverBound, ReachesTheOptimumOfHandBuiltPhases) {
  const std::vector<OptimumCase> cases = {
      // An odd ring cannot alternate: some transfer follows one neighbour and
      // precedes the other, 11 + 11 + 13.
      {"ring of 3", memory_cycle(3), 35},
      {"ring of 9", memory_cycle(9), 35},
      // An even ring alternates between offsets 0 and 13.
      {"ring of 4", memory_cycle(4), 26},
      {"ring of 10", memory_cycle(10), 26},
      {"multicast triangle", multicast_triangle(), 30},
  };
  for (const OptimumCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseBound expected{BoundKind::Solver, c.optimum, BoundLimit::None};
    EXPECT_EQ(solve(c.model, 0), expected);
    EXPECT_EQ(solve(c.model, c.optimum - 2), expected);
    EXPECT_EQ(solve(c.model, c.optimum), expected);
    const SolverOutcome solved = solve_offsets(c.model, dependency_reach(c.model), 0);
    EXPECT_TRUE(respects_dependencies(c.model, solved.order));
  }
  // Among the phase's bounds the model's is reported last, as strong as the best.
  const PhaseBounds bounds = phase_lower_bounds(memory_cycle(10));
  EXPECT_EQ(bounds.bounds.back(), (PhaseBound{BoundKind::Solver, 26, BoundLimit::None}));
  EXPECT_EQ(bounds.best.cycles, 26u);
}

// Each limit names itself; nothing is reported as finished that was not.
TEST(SolverBound, LimitsSayWhatTheyCut) {
  const BoundModel ring = memory_cycle(9);
  const PhaseBound too_large{BoundKind::Solver, 0, BoundLimit::TooLarge};
  EXPECT_EQ(solve(ring, 0, {.max_transfers = 8}), too_large);
  EXPECT_EQ(solve(ring, 0, {.max_pairs = 8}), too_large);
  EXPECT_EQ(solve(ring, 0, {.max_transfers = 9, .max_pairs = 9}).limit, BoundLimit::None);
  // No search at all: what propagation alone proves, and the cut said.
  for (const SolverLimits limits :
       {SolverLimits{.node_budget = 0}, SolverLimits{.propagation_budget = 0}}) {
    const PhaseBound cut = solve(ring, 0, limits);
    EXPECT_EQ(cut.limit, BoundLimit::NodeBudget);
    EXPECT_LT(cut.cycles, 35u);
  }
  // A phase without transfers has nothing to bound.
  EXPECT_EQ(solve(BoundModel{}, 0), (PhaseBound{BoundKind::Solver, 0, BoundLimit::None}));
}

// The bound model of the only phase of a generated snapshot, as the explorer builds it.
struct GeneratedPhase {
  BoundModel model;
  // The least horizon over every order of the phase's transfers, when enumerated.
  uint32_t optimum = 0;
  // Some transfer is sent as a pair.
  bool paired = false;
  // Every bound, and the horizon of the solver's order placed (UINT32_MAX
  // when it has none or it cannot be placed).
  PhaseBounds bounds;
  uint32_t solver_order_horizon = UINT32_MAX;
};

// Every order that respects the dependencies, placed.
uint32_t least_horizon_over_orders(const PreparedPhase& placed) {
  const SchedulingProblem& problem = placed.problem;
  const size_t n = problem.transfers.size();
  std::vector<size_t> waiting(n), order;
  for (size_t t = 0; t < n; ++t) waiting[t] = problem.predecessors[t].size();
  std::vector<uint8_t> used(n, 0);
  uint32_t least = UINT32_MAX;
  const std::function<void()> extend = [&] {
    if (order.size() == n) {
      const auto placed_order = placed.schedule_order(order, ScheduleStrategy::GivenOrder);
      if (placed_order) least = std::min(least, placed_order->schedule.horizon);
      return;
    }
    for (size_t t = 0; t < n; ++t) {
      if (used[t] != 0 || waiting[t] != 0) continue;
      used[t] = 1;
      order.push_back(t);
      for (size_t s : problem.successors[t]) --waiting[s];
      extend();
      for (size_t s : problem.successors[t]) ++waiting[s];
      order.pop_back();
      used[t] = 0;
    }
  };
  extend();
  return least;
}

std::optional<GeneratedPhase> generated_phase(const GeneratorOptions& options, bool enumerate) {
  const auto snapshot = generate_snapshot(options);
  if (!snapshot || snapshot->phases.empty()) return std::nullopt;
  const ExchangeScheduleProblem& problem = snapshot->phases.front();
  const LoweringResult<PreparedPhase> prepared =
      prepare_phase(snapshot->tile_count, problem, TransferWidths::AsGiven);
  if (!prepared) return std::nullopt;
  auto production = production_schedule(*prepared, problem, SchedulingOptions{});
  if (!production) return std::nullopt;
  const PreparedPhase& placed = production->schedule.phase();
  const MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
  GeneratedPhase out;
  out.model = bound_model(placed.problem, placed.transfers,
                          transfer_timings(schedule, placed.transfers).value());
  if (enumerate) out.optimum = least_horizon_over_orders(placed);
  out.bounds = phase_lower_bounds(out.model);
  if (!out.bounds.solver_order.empty()) {
    EXPECT_TRUE(respects_dependencies(out.model, out.bounds.solver_order));
    const auto solved =
        placed.schedule_order(out.bounds.solver_order, ScheduleStrategy::GivenOrder);
    if (solved) out.solver_order_horizon = solved->schedule.horizon;
  }
  out.paired = std::ranges::any_of(placed.transfers,
                                   [](const PendingTransfer& t) { return t.partner.has_value(); });
  return out;
}

// Tiny generated phases of every pattern, every order placed: the solver
// bound is never above the least horizon, and on phases without paired
// transfers it nearly always reaches it, closing the gaps the other bounds
// leave. (A paired transfer holds its partner tile longer than the model
// counts.)
TEST(SolverBound, NeverAboveTheOptimumOfTinyPhases) {
  size_t checked = 0, exact = 0, gaps = 0, closed = 0, paired = 0, placed_optimum = 0;
  for (const PhasePattern pattern : kAllPhasePatterns) {
    for (const uint16_t tiles : {uint16_t{4}, uint16_t{8}}) {
      for (uint32_t transfers = 3; transfers <= 6; ++transfers) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
          GeneratorOptions options;
          options.seed = seed;
          options.tile_count = tiles;
          options.phase_count = 1;
          options.transfers = transfers;
          options.patterns = {pattern};
          options.max_words = 600;
          const std::optional<GeneratedPhase> phase = generated_phase(options, true);
          if (!phase || phase->optimum == UINT32_MAX) continue;
          SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " tiles " +
                       std::to_string(tiles) + " transfers " + std::to_string(transfers) +
                       " seed " + std::to_string(seed));
          const PhaseBounds& bounds = phase->bounds;
          uint32_t others = 0;
          for (const PhaseBound& b : bounds.bounds)
            if (b.kind != BoundKind::Solver) others = std::max(others, b.cycles);
          const PhaseBound& solver = bounds.bounds.back();
          ASSERT_EQ(solver.kind, BoundKind::Solver);
          EXPECT_LE(solver.cycles, phase->optimum);
          EXPECT_GE(phase->solver_order_horizon, phase->optimum);
          ++checked;
          if (phase->solver_order_horizon == phase->optimum) ++placed_optimum;
          if (phase->paired) {
            ++paired;
            continue;
          }
          if (solver.cycles == phase->optimum) ++exact;
          if (others >= phase->optimum) continue;
          ++gaps;
          if (solver.cycles == phase->optimum) ++closed;
        }
      }
    }
  }
  EXPECT_GE(checked, 500u);
  EXPECT_GT(paired, 0u);
  // The model's solutions, placed in their offset order, are mostly optimal schedules.
  EXPECT_GE(10 * placed_optimum, 8 * checked) << placed_optimum << " of " << checked;
  EXPECT_GE(100 * exact, 98 * (checked - paired)) << exact << " of " << checked - paired;
  // The other bounds leave gaps here, and the solver closes most of them.
  EXPECT_GT(gaps, 10u);
  EXPECT_GE(10 * closed, 8 * gaps) << closed << " of " << gaps;
}

// The same model gives the same bound, also when the budget cuts the search
// and when phases are bounded on several threads at once.
TEST(SolverBound, RepeatsItsResult) {
  GeneratorOptions options;
  options.seed = 2;
  options.tile_count = 4;
  options.phase_count = 1;
  options.patterns = {PhasePattern::Hazards};
  const std::optional<GeneratedPhase> phase = generated_phase(options, false);
  ASSERT_TRUE(phase);
  const DependencyReach reach = dependency_reach(phase->model);
  for (const SolverLimits limits : {SolverLimits{}, SolverLimits{.node_budget = 300}}) {
    const PhaseBound first = solver_bound(phase->model, reach, 0, limits);
    EXPECT_EQ(first.limit, BoundLimit::NodeBudget);
    EXPECT_EQ(solver_bound(phase->model, reach, 0, limits), first);
    std::vector<PhaseBound> parallel(3);
    std::vector<std::thread> threads;
    for (PhaseBound& b : parallel)
      threads.emplace_back([&] { b = solver_bound(phase->model, reach, 0, limits); });
    for (std::thread& t : threads) t.join();
    for (const PhaseBound& b : parallel) EXPECT_EQ(b, first);
  }
}

}  // namespace
}  // namespace vexa
