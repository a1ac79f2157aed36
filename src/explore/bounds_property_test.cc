/*
 * Checks lower bounds on a phase's horizon against schedules that are actually built, and checks
 * the production scheduler against the plain pipeline. Each bound test generates phases from fixed
 * seeds, prepares and schedules them, builds a bound model from the timings of that schedule, and
 * compares every bound with the horizons reached. Larger phases are sampled with random orders and
 * a search, while tiny ones are enumerated completely, so their bounds meet the true least horizon
 * over orders. Phases that cannot be prepared or scheduled are skipped, and for that reason both
 * bound tests end by requiring a minimum number of phases checked.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot_loading.h"
#include "explore/bound_model.h"
#include "explore/lower_bounds.h"
#include "explore/order_search.h"
#include "explore/phase_exploration.h"
#include "explore/transfer_timing.h"
#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"
#include "result/row_fingerprint.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"
#include "scheduling/scheduling_options.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};

// A topological order that follows random priorities.
std::vector<size_t> random_order(const SchedulingProblem& problem, uint64_t& state) {
  const size_t n = problem.transfers.size();
  std::vector<uint64_t> key(n);
  for (uint64_t& k : key) {
    // A linear congruential step modulo 2^64. The caller's state is advanced in place, so
    // successive calls give different orders while a rerun from the same start repeats them all.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator with a power-of-two modulus repeat after short periods, so they
    // are dropped.
    k = state >> 16;
  }
  using Entry = std::pair<uint64_t, size_t>;
  // std::greater makes this a min-heap: the smallest key leaves first, and equal keys fall back to
  // the lower transfer index, which keeps the order deterministic.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
  // Per transfer, the predecessors not yet placed in the order. A transfer enters the heap exactly
  // when its count reaches zero, so it can never come before something it depends on.
  std::vector<size_t> waiting(n);
  for (size_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push({key[t], t});
  }
  std::vector<size_t> order;
  while (!ready.empty()) {
    const size_t t = ready.top().second;
    ready.pop();
    order.push_back(t);
    for (size_t s : problem.successors[t])
      if (--waiting[s] == 0) ready.push({key[s], s});
  }
  return order;
}

// One generator setting; the test runs it with three seeds and two phases per seed.
struct GeneratedCase {
  PhasePattern pattern;
  uint16_t tiles;
  uint32_t transfers;
};

// Generated phases of every pattern: no bound is above the horizon of any
// schedule of the phase (production, random orders, found), and a
// transfer's timing relative to its offset is the same in every schedule.
TEST(BoundsProperty, NoBoundExceedsAnyScheduleOfGeneratedPhases) {
  const std::vector<GeneratedCase> cases = {
      {PhasePattern::Hazards, 8, 16},       {PhasePattern::Hazards, 16, 32},
      {PhasePattern::Repeat, 8, 16},        {PhasePattern::Repeat, 16, 24},
      {PhasePattern::Pairable, 8, 8},       {PhasePattern::Paired, 8, 8},
      {PhasePattern::Multicast, 8, 12},     {PhasePattern::Broadcast, 16, 8},
      {PhasePattern::PointToPoint, 16, 16}, {PhasePattern::Shift, 8, 8},
      {PhasePattern::Gather, 8, 12},        {PhasePattern::Scatter, 16, 12},
      {PhasePattern::Mixed, 16, 24},
  };
  size_t checked = 0;
  for (const GeneratedCase& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      GeneratorOptions options;
      options.seed = seed;
      options.tile_count = c.tiles;
      options.phase_count = 2;
      options.transfers = c.transfers;
      options.patterns = {c.pattern};
      options.max_words = 600;
      const auto snapshot = generate_snapshot(options);
      ASSERT_TRUE(snapshot) << snapshot.error().long_form();
      for (const ExchangeScheduleProblem& problem : snapshot->phases) {
        SCOPED_TRACE(std::string(phase_pattern_name(c.pattern)) + " seed " + std::to_string(seed) +
                     " phase " + std::to_string(problem.phase));
        const LoweringResult<PreparedPhase> prepared =
            prepare_phase(snapshot->tile_count, problem, TransferWidths::AsGiven);
        if (!prepared) continue;  // a phase vexa-tests fails on has no schedule to bound
        auto production = production_schedule(*prepared, problem, kOneCpu);
        if (!production) continue;
        // The bounds and all further orders use the phase held by the production schedule, so that
        // they describe the same transfers as its horizon. `production` has to stay alive while
        // these names are in use.
        const PreparedPhase& placed = production->schedule.phase();
        const std::vector<PendingTransfer>& transfers = placed.transfers;
        const SchedulingProblem& model_problem = placed.problem;
        const MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
        const std::vector<TransferTiming> timings = transfer_timings(schedule, transfers).value();
        const PhaseBounds bounds =
            phase_lower_bounds(bound_model(model_problem, transfers, timings));

        std::vector<uint32_t> horizons{schedule.horizon};
        // Distinct but repeatable per seed and phase: seed 2 with phase number 1 starts from 2 *
        // 7919 + 1 = 15839.
        uint64_t state = seed * 7919 + problem.phase;
        std::vector<std::vector<size_t>> orders;
        for (int i = 0; i < 12; ++i) orders.push_back(random_order(model_problem, state));
        for (const std::vector<size_t>& order : orders) {
          const auto ordered = placed.schedule_order(order, ScheduleStrategy::GivenOrder);
          // An order that cannot be scheduled has no horizon to compare, so it is passed over
          // rather than counted as a failure.
          if (!ordered) continue;
          horizons.push_back(ordered->schedule.horizon);
          // The model was built from the production schedule's timings alone. Its bounds can speak
          // for other orders only if those timings, relative to each offset, do not change with
          // the order.
          EXPECT_EQ(transfer_timings(ordered->schedule, transfers).value(), timings);
        }
        // The search is given the production order and horizon along with the best bound as
        // target, under a small evaluation budget. Its result is one more horizon that no bound
        // may exceed.
        SearchLimits limits;
        limits.jobs = 2;
        limits.evaluations = 150;
        limits.target = bounds.best.cycles;
        const SearchOutcome found =
            search_orders(placed, schedule.order, schedule.horizon, limits, nullptr);
        horizons.push_back(found.horizon);
        // Each bound is tested on its own, not just the best one, so a failure names the kind that
        // is too high.
        for (const uint32_t horizon : horizons)
          for (const PhaseBound& b : bounds.bounds)
            EXPECT_LE(b.cycles, horizon) << bound_kind_name(b.kind);
        ++checked;
      }
    }
  }
  // The 13 cases with 3 seeds and 2 phases give at most 78 phases. This fails if so many were
  // skipped that the checks above would mean little.
  EXPECT_GT(checked, 50u);
}

// ---- Tiny phases against their exhaustive optimum ----------------------------

// Every dependency-respecting order of a phase, each handed to `visit`.
void for_each_order(const SchedulingProblem& problem,
                    const std::function<void(std::span<const size_t>)>& visit) {
  const size_t n = problem.transfers.size();
  // `waiting` counts unplaced predecessors and `order` is the prefix built so far; both are shared
  // by all levels of the recursion.
  std::vector<size_t> waiting(n), order;
  for (size_t t = 0; t < n; ++t) waiting[t] = problem.predecessors[t].size();
  std::vector<uint8_t> placed(n, 0);
  // A std::function rather than a plain lambda, because the body calls itself by name.
  const std::function<void()> extend = [&] {
    if (order.size() == n) {
      // The visitor sees a view of the live `order`, which changes as soon as it returns, so an
      // order to be kept must be copied.
      visit(order);
      return;
    }
    // Backtracking over every transfer that may come next. With three transfers and the single
    // edge 0 -> 2 it visits 0 1 2, 0 2 1 and 1 0 2.
    for (size_t t = 0; t < n; ++t) {
      if (placed[t] != 0 || waiting[t] != 0) continue;
      placed[t] = 1;
      order.push_back(t);
      for (size_t s : problem.successors[t]) --waiting[s];
      extend();
      // Undoes the placement completely, so the next candidate at this level starts from the same
      // prefix and counts.
      for (size_t s : problem.successors[t]) ++waiting[s];
      order.pop_back();
      placed[t] = 0;
    }
  };
  extend();
}

// Which source addresses of a Repeat transfer the phase keeps.
enum class Iterations : uint8_t { Every, FirstOnly };

// One way to prepare a tiny phase. The test uses three of the four combinations, leaving out
// chosen widths with the first iteration only.
struct TinyMode {
  TransferWidths widths;
  Iterations iterations;
};

// Tiny generated phases of every pattern, in every mode (widths as given or
// chosen, every Repeat iteration or the first only): no bound is above the
// least horizon over every dependency-respecting order of the phase.
TEST(BoundsProperty, NoBoundExceedsTheExhaustiveOptimumOfTinyPhases) {
  const TinyMode modes[] = {{TransferWidths::AsGiven, Iterations::Every},
                            {TransferWidths::Chosen, Iterations::Every},
                            {TransferWidths::AsGiven, Iterations::FirstOnly}};
  // Phases, those with a paired transfer, orders placed, and the gaps left.
  size_t generated = 0, phases = 0, paired = 0, orders = 0, with_gap = 0, paired_with_gap = 0;
  double gap_sum = 0, paired_gap_sum = 0;
  for (const PhasePattern pattern : kAllPhasePatterns) {
    // Sizes stay tiny because orders grow factorially: 7 independent transfers have 5040 orders, 8
    // would have 40320.
    for (uint32_t transfers = 3; transfers <= 7; ++transfers) {
      for (uint64_t seed = 1; seed <= 10; ++seed) {
        GeneratorOptions options;
        // Gives each size and seed its own generator seed, for example 3005 for seed 3 with 5
        // transfers.
        options.seed = seed * 1000 + transfers;
        options.tile_count = 8;
        options.phase_count = 1;
        options.transfers = transfers;
        options.patterns = {pattern};
        options.max_words = 300;
        options.max_iterations = 3;
        options.max_destinations = 4;
        auto snapshot = generate_snapshot(options);
        ASSERT_TRUE(snapshot) << snapshot.error().long_form();
        for (const TinyMode& mode : modes) {
          // A fresh copy per mode, since keep_first_iteration edits the snapshot in place and the
          // later comparison needs the original.
          ExchangeScheduleSnapshot given = *snapshot;
          if (mode.iterations == Iterations::FirstOnly) {
            keep_first_iteration(given);
            // A mode that changes nothing would only check the same phase again.
            if (given == *snapshot) continue;
          }
          const ExchangeScheduleProblem& problem = given.phases.front();
          SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " transfers " +
                       std::to_string(transfers) + " seed " + std::to_string(seed));
          const LoweringResult<PreparedPhase> prepared =
              prepare_phase(given.tile_count, problem, mode.widths);
          if (!prepared) continue;
          auto production = production_schedule(*prepared, problem, kOneCpu);
          if (!production) continue;
          // Width selection that left the problem unchanged would repeat the phase already checked
          // with widths as given.
          if (mode.widths == TransferWidths::Chosen && production->scheduled == problem) continue;
          const PreparedPhase& placed = production->schedule.phase();
          const MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
          const PhaseBounds bounds =
              phase_lower_bounds(bound_model(placed.problem, placed.transfers,
                                             transfer_timings(schedule, placed.transfers).value()));
          // Starts from the production horizon, itself reached by a real schedule, so there is a
          // value even if no enumerated order can be scheduled.
          uint32_t optimum = schedule.horizon;
          for_each_order(placed.problem, [&](std::span<const size_t> order) {
            ++orders;
            const auto ordered = placed.schedule_order(order, ScheduleStrategy::GivenOrder);
            if (ordered) optimum = std::min(optimum, ordered->schedule.horizon);
          });
          for (const PhaseBound& b : bounds.bounds)
            EXPECT_LE(b.cycles, optimum) << bound_kind_name(b.kind);
          const bool pairs = std::ranges::any_of(
              placed.transfers, [](const PendingTransfer& t) { return t.partner.has_value(); });
          const double gap = optimality_gap_percent(optimum, bounds.best.cycles);
          ++phases;
          // The first-iteration mode also keeps widths as given, hence the second condition: each
          // generated snapshot counts at most once here, while `phases` counts every mode.
          if (mode.widths == TransferWidths::AsGiven && given == *snapshot) ++generated;
          paired += pairs ? 1 : 0;
          with_gap += gap > 0 ? 1 : 0;
          paired_with_gap += pairs && gap > 0 ? 1 : 0;
          gap_sum += gap;
          paired_gap_sum += pairs ? gap : 0;
        }
      }
    }
  }
  // Each pattern contributes at most 5 sizes * 10 seeds = 50, so this needs at least ten patterns'
  // worth of phases to get through.
  EXPECT_GE(generated, 500u);
  const auto mean = [](double sum, size_t count) {
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
  };
  // The gaps are only reported, as a measure of how tight the bounds are; no assertion depends on
  // them.
  std::printf(
      "tiny phases: %zu generated, %zu checked over the modes (paired %zu), orders %zu, with a gap "
      "%zu (paired %zu), "
      "mean gap %.2f%% "
      "(paired %.2f%%)\n",
      generated, phases, paired, orders, with_gap, paired_with_gap, mean(gap_sum, phases),
      mean(paired_gap_sum, paired));
}

// The production schedule is the one vexa-tests reports, with and without
// width selection.
TEST(ProductionSchedule, EqualsThePipelineAndTheWidthSelection) {
  GeneratorOptions options;
  options.tile_count = 16;
  options.phase_count = 6;
  options.transfers = 24;
  options.patterns = {PhasePattern::Mixed, PhasePattern::Pairable, PhasePattern::Hazards};
  const auto snapshot = generate_snapshot(options);
  ASSERT_TRUE(snapshot);
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    SCOPED_TRACE(problem.phase);
    const auto plain = schedule_exchange_problem(snapshot->tile_count, problem, kOneCpu).value();
    const LoweringResult<PreparedPhase> as_given =
        prepare_phase(snapshot->tile_count, problem, TransferWidths::AsGiven);
    ASSERT_TRUE(as_given);
    auto ours = production_schedule(*as_given, problem, kOneCpu).value();
    // With widths as given, the problem scheduled must be the input itself, untouched.
    EXPECT_EQ(ours.scheduled, problem);
    // finish() is called on an rvalue, so `ours.schedule` is not used again after this.
    const auto finished = std::move(ours.schedule).finish().value();
    EXPECT_EQ(finished.result, plain);

    // A new cache for each phase, so no result can come from an entry left by an earlier one.
    ExchangeScheduleCache cache;
    const auto widths = cache.schedule_problem(snapshot->tile_count, problem, kOneCpu).value();
    const LoweringResult<PreparedPhase> chosen =
        prepare_phase(snapshot->tile_count, problem, TransferWidths::Chosen);
    ASSERT_TRUE(chosen);
    auto selected = production_schedule(*chosen, problem, kOneCpu).value();
    // The pair holds the problem with its selected widths first and the result second; both must
    // match, since equal results alone would not show that the same widths were picked.
    EXPECT_EQ(selected.scheduled, widths.first);
    const auto selected_finished = std::move(selected.schedule).finish().value();
    EXPECT_EQ(selected_finished.result, widths.second);
  }
}

}  // namespace
}  // namespace vexa
