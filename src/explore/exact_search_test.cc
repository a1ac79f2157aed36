#include "explore/exact_search.h"

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore/bound_model.h"
#include "explore/exploration_report.h"
#include "explore/order_search.h"
#include "explore/phase_exploration.h"
#include "explore/transfer_timing.h"
#include "generator/snapshot_generator.h"
#include "scheduling/scheduling_options.h"

namespace vexa {
namespace {

constexpr SchedulingOptions kOneCpu{};
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();

// A phase with its production schedule and bound model.
struct Explored {
  PreparedPhase prepared;
  std::vector<size_t> production_order;
  uint32_t production_horizon = 0;
  BoundModel model;
};

// Generated phases of one pattern; none that vexa-tests refuses.
std::vector<ExchangeScheduleProblem> generated(PhasePattern pattern, uint16_t tiles,
                                               uint32_t transfers, uint64_t seed, uint32_t phases) {
  GeneratorOptions options;
  options.seed = seed;
  options.tile_count = tiles;
  options.phase_count = phases;
  options.transfers = transfers;
  options.patterns = {pattern};
  options.max_words = 400;
  return generate_snapshot(options).value().phases;
}

std::unique_ptr<Explored> explored(uint16_t tiles, const ExchangeScheduleProblem& problem) {
  LoweringResult<PhaseTransfers> given = phase_transfers(tiles, problem, TransferWidths::AsGiven);
  if (!given) return nullptr;
  // Built in place: a prepared phase never moves.
  std::unique_ptr<Explored> out(new Explored{PreparedPhase(std::move(*given)), {}, 0, {}});
  auto production = production_schedule(out->prepared, problem, kOneCpu);
  if (!production) return nullptr;
  const MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
  out->production_order = schedule.order;
  out->production_horizon = schedule.horizon;
  out->model = bound_model(out->prepared.problem, out->prepared.transfers,
                           transfer_timings(schedule, out->prepared.transfers).value());
  return out;
}

// The shortest horizons over every topological order, each placed as the
// explorer places a candidate: of all orders, and of those whose placement
// never puts a transfer at an offset before the previous one's.
struct Enumerated {
  uint32_t optimum = kNoLimit;
  uint32_t offset_sorted = kNoLimit;
  size_t orders = 0;
};

Enumerated enumerated(const Explored& e) {
  const PreparedPhase& phase = e.prepared;
  const size_t n = phase.transfers.size();
  std::vector<size_t> order;
  std::vector<bool> placed(n, false);
  std::vector<std::optional<TransferPlacement>> placements;
  Enumerated out;
  const auto offset = [&](size_t t) {
    return int64_t{placements[t]->start} - e.model.timings[t].send_start;
  };
  auto visit = [&](auto&& self) -> void {
    if (order.size() == n) {
      ++out.orders;
      const std::optional<uint32_t> h = evaluate_order(phase, order, kNoLimit, &placements);
      if (!h) return;
      out.optimum = std::min(out.optimum, *h);
      bool sorted = true;
      for (size_t k = 1; k < n; ++k) sorted = sorted && offset(order[k]) >= offset(order[k - 1]);
      if (sorted) out.offset_sorted = std::min(out.offset_sorted, *h);
      return;
    }
    for (size_t t = 0; t < n; ++t) {
      if (placed[t]) continue;
      bool ready = true;
      for (size_t p : phase.problem.predecessors[t]) ready = ready && placed[p];
      if (!ready) continue;
      placed[t] = true;
      order.push_back(t);
      self(self);
      order.pop_back();
      placed[t] = false;
    }
  };
  visit(visit);
  return out;
}

struct TinyCase {
  PhasePattern pattern;
  uint16_t tiles;
  uint32_t transfers;
};

// On tiny phases of every pattern the search's optimum is the enumerated
// one, from no incumbent and from the production order, on one thread and on
// three, and the order it returns has that horizon.
TEST(ExactSearch, EqualsEveryOrderEnumeratedOnTinyPhases) {
  const std::vector<TinyCase> cases = {
      {PhasePattern::PointToPoint, 6, 5},
      {PhasePattern::Shift, 6, 6},
      {PhasePattern::Gather, 8, 6},
      {PhasePattern::Scatter, 8, 6},
      {PhasePattern::Broadcast, 8, 5},
      {PhasePattern::Multicast, 8, 6},
      {PhasePattern::Pairable, 8, 5},
      {PhasePattern::Paired, 8, 5},
      {PhasePattern::Hazards, 6, 6},
      {PhasePattern::Repeat, 6, 6},
      {PhasePattern::Mixed, 8, 6},
      // Phases of many tiles, whose children are placed again in their turn.
      {PhasePattern::Multicast, 200, 5},
      {PhasePattern::Mixed, 200, 6},
      // Paired transfers holding their partners, more of them.
      {PhasePattern::Paired, 8, 6},
      {PhasePattern::Paired, 4, 6},
  };
  size_t checked = 0, improved = 0;
  for (const TinyCase& c : cases) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      for (const ExchangeScheduleProblem& problem :
           generated(c.pattern, c.tiles, c.transfers, seed, 2)) {
        SCOPED_TRACE(std::string(phase_pattern_name(c.pattern)) + " seed " + std::to_string(seed) +
                     " phase " + std::to_string(problem.phase));
        const std::unique_ptr<Explored> e = explored(c.tiles, problem);
        if (!e) continue;
        const Enumerated all = enumerated(*e);
        const uint32_t optimum = all.optimum;
        ASSERT_NE(optimum, kNoLimit);

        const std::optional<ExactResult> alone =
            solve_exactly(e->prepared, e->model, {}, 0, ExactBudget{});
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->horizon, optimum) << all.orders << " orders";
        EXPECT_EQ(alone->finding, ExactFinding::Improved);
        EXPECT_EQ(evaluate_order(e->prepared, alone->order, kNoLimit, nullptr), optimum);

        const std::optional<ExactResult> from_production = solve_exactly(
            e->prepared, e->model, e->production_order, e->production_horizon, ExactBudget{});
        ASSERT_TRUE(from_production);
        EXPECT_EQ(from_production->horizon, optimum);
        const bool shorter = optimum < e->production_horizon;
        EXPECT_EQ(from_production->finding,
                  shorter ? ExactFinding::Improved : ExactFinding::IncumbentOptimal);
        if (!shorter) {
          EXPECT_EQ(from_production->order, e->production_order);
        }

        // On three threads the optimum is the same, whichever order has it.
        ExactBudget threads;
        threads.jobs = 3;
        const std::optional<ExactResult> shared =
            solve_exactly(e->prepared, e->model, {}, 0, threads);
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->horizon, optimum);
        EXPECT_EQ(evaluate_order(e->prepared, shared->order, kNoLimit, nullptr), optimum);
        improved += shorter ? 1 : 0;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 180u);
  EXPECT_GT(improved, 10u);
}

struct UnsortedCase {
  PhasePattern pattern;
  uint64_t seed;
  ExchangePhaseId phase;
};

// Placements do not follow the order's offsets (a receive stream follows the
// order while each transfer's pointer lies at its own distance from its
// offset, and a send may go before a payload placed earlier): on these phases
// every order whose offsets never decrease is longer than the optimum, which
// the search finds all the same.
TEST(ExactSearch, FindsOptimaThatNoOffsetSortedOrderReaches) {
  const std::vector<UnsortedCase> cases = {
      {PhasePattern::Hazards, 10, 2},
      {PhasePattern::Scatter, 8, 2},
      {PhasePattern::Multicast, 23, 2},
      {PhasePattern::Mixed, 6, 2},
  };
  for (const UnsortedCase& c : cases) {
    SCOPED_TRACE(std::string(phase_pattern_name(c.pattern)) + " seed " + std::to_string(c.seed));
    const ExchangeScheduleProblem problem = generated(c.pattern, 8, 6, c.seed, 2).at(c.phase - 1);
    const std::unique_ptr<Explored> e = explored(8, problem);
    ASSERT_TRUE(e);
    const Enumerated all = enumerated(*e);
    EXPECT_LT(all.optimum, all.offset_sorted);
    const std::optional<ExactResult> exact = solve_exactly(e->prepared, e->model, {}, 0, {});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->horizon, all.optimum);
  }
}

// The same phase and budget give the same order, horizon and node count; a
// budget the search needs more than gives no answer.
TEST(ExactSearch, RepeatsExactlyAndClaimsNothingBeyondItsBudget) {
  for (const PhasePattern pattern : {PhasePattern::Hazards, PhasePattern::Multicast}) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const ExchangeScheduleProblem problem = generated(pattern, 8, 9, 3, 1).front();
    const std::unique_ptr<Explored> e = explored(8, problem);
    ASSERT_TRUE(e);
    const std::optional<ExactResult> first = solve_exactly(e->prepared, e->model, {}, 0, {});
    const std::optional<ExactResult> again = solve_exactly(e->prepared, e->model, {}, 0, {});
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->order, again->order);
    EXPECT_EQ(first->horizon, again->horizon);
    EXPECT_EQ(first->nodes, again->nodes);
    ASSERT_GT(first->nodes, 2u);

    ExactBudget short_of_it;
    short_of_it.nodes = first->nodes - 1;
    EXPECT_FALSE(solve_exactly(e->prepared, e->model, {}, 0, short_of_it));
    ExactBudget just_enough;
    just_enough.nodes = first->nodes;
    EXPECT_TRUE(solve_exactly(e->prepared, e->model, {}, 0, just_enough));
  }
  // A 32-transfer multicast phase is far beyond a thousand placements.
  const ExchangeScheduleProblem large = generated(PhasePattern::Multicast, 16, 32, 1, 1).front();
  const std::unique_ptr<Explored> e = explored(16, large);
  ASSERT_TRUE(e);
  ExactBudget small;
  small.nodes = 1000;
  EXPECT_FALSE(
      solve_exactly(e->prepared, e->model, e->production_order, e->production_horizon, small));
  const std::atomic<bool> interrupted{true};
  ExactBudget stopped;
  stopped.interrupt = &interrupted;
  EXPECT_FALSE(
      solve_exactly(e->prepared, e->model, e->production_order, e->production_horizon, stopped));
}

// Explored with a search too short to find the optimum, a phase is still
// reported optimal: by a bound, or by the exact search, which found the
// order; the same evaluations give the same answer.
TEST(ExactSearch, ProvesTheExplorersBestOptimalAndSaysWhoFoundIt) {
  size_t by_exact = 0;
  // Three patterns, so that the exact search finds optima the one evaluation missed.
  for (const PhasePattern pattern :
       {PhasePattern::Mixed, PhasePattern::Shift, PhasePattern::Paired})
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      for (const ExchangeScheduleProblem& problem : generated(pattern, 8, 6, seed, 2)) {
        SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " seed " + std::to_string(seed) +
                     " phase " + std::to_string(problem.phase));
        const std::unique_ptr<Explored> e = explored(8, problem);
        if (!e) continue;
        const uint32_t optimum = enumerated(*e).optimum;
        SearchLimits limits;
        limits.evaluations = 1;
        limits.jobs = 2;
        const PhaseExploration found =
            explore_phase(8, problem, TransferWidths::AsGiven, kOneCpu, limits, nullptr).value();
        EXPECT_EQ(found.best.horizon, optimum);
        // Limited by evaluations, the run repeats.
        const PhaseExploration again =
            explore_phase(8, problem, TransferWidths::AsGiven, kOneCpu, limits, nullptr).value();
        EXPECT_EQ(again.best_order, found.best_order);
        EXPECT_EQ(again.exact, found.exact);
        EXPECT_EQ(again.found_by, found.found_by);
        if (found.exact == ExactSearchEnd::NotRun) {
          // Only a bound the search reached spares the exact search.
          EXPECT_LE(optimum, found.bounds.best.cycles);
          continue;
        }
        EXPECT_EQ(found.exact, ExactSearchEnd::Optimal);
        EXPECT_EQ(evaluate_order(e->prepared, found.best_order, kNoLimit, nullptr), optimum);
        // Reported optimal even where no bound reaches the best.
        EXPECT_NE(exploration_line(found).find(" provenOptimal=true "), std::string::npos);
        EXPECT_NE(exploration_record(found).find("\"proven_optimal\":true"), std::string::npos);
        // The one evaluation may have found it first.
        if (found.found_by != "exact") continue;
        EXPECT_LT(found.best.horizon, found.production.horizon);
        ++by_exact;
      }
    }
  EXPECT_GT(by_exact, 0u);
}

// The exact search's proof stands where no bound reaches the best schedule.
TEST(ExactSearch, ItsProofIsReportedAboveEveryBound) {
  PhaseExploration e;
  e.production.horizon = 120;
  e.best.horizon = 110;
  e.bounds.best = {BoundKind::Clique, 100};
  for (const auto& [end, proven] :
       {std::pair{ExactSearchEnd::NotRun, false}, std::pair{ExactSearchEnd::OutOfBudget, false},
        std::pair{ExactSearchEnd::Optimal, true}}) {
    e.exact = end;
    const std::string word = proven ? "true" : "false";
    EXPECT_NE(exploration_line(e).find(" provenOptimal=" + word + " "), std::string::npos);
    EXPECT_NE(exploration_record(e).find("\"proven_optimal\":" + word), std::string::npos);
  }
}

}  // namespace
}  // namespace vexa
