#include "explore/order_search.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generator/snapshot_generator.h"
#include "scheduling/pipeline.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::given;

ExchangeScheduleSnapshot generated(PhasePattern pattern) {
  GeneratorOptions options;
  options.tile_count = 16;
  options.phase_count = 1;
  options.transfers = 32;
  options.patterns = {pattern};
  options.max_words = 800;
  return generate_snapshot(options).value();
}

SearchOutcome search(const PreparedPhase& phase, const MaterializedSchedule& start, size_t jobs,
                     uint64_t seed, uint64_t evaluations) {
  SearchLimits limits;
  limits.jobs = jobs;
  limits.seed = seed;
  limits.evaluations = evaluations;
  return search_orders(phase, start.order, start.horizon, limits, nullptr);
}

// The same seed, thread count and evaluation count give the same best order.
TEST(OrderSearch, AnEvaluationLimitedRunRepeatsExactly) {
  for (const PhasePattern pattern : {PhasePattern::Hazards, PhasePattern::Multicast}) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const ExchangeScheduleSnapshot snapshot = generated(pattern);
    const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
    const MaterializedSchedule greedy = testing_support::greedy(phase).value();
    for (const size_t jobs : {size_t{1}, size_t{3}}) {
      const SearchOutcome first = search(phase, greedy, jobs, 7, 400);
      const SearchOutcome again = search(phase, greedy, jobs, 7, 400);
      EXPECT_EQ(first.order, again.order);
      EXPECT_EQ(first.horizon, again.horizon);
      EXPECT_EQ(first.evaluations, again.evaluations);
      EXPECT_EQ(first.found_by, again.found_by);
      EXPECT_EQ(first.found_by == "production", first.horizon == greedy.horizon);
      EXPECT_EQ(first.evaluations, 400u);
      EXPECT_EQ(first.end, SearchEnd::Finished);
      EXPECT_LE(first.horizon, greedy.horizon);
      // The order found has the horizon reported.
      EXPECT_EQ(testing_support::materialize(phase, first.order).value().horizon, first.horizon);
    }
  }
}

// The search stops as soon as the target is reached, and never reports an
// order worse than its start.
TEST(OrderSearch, StopsAtTheTargetAndKeepsTheStart) {
  const ExchangeScheduleSnapshot snapshot = generated(PhasePattern::Hazards);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  const MaterializedSchedule greedy = testing_support::greedy(phase).value();
  SearchLimits limits;
  limits.jobs = 2;
  limits.evaluations = 1000;
  limits.target = greedy.horizon;
  const SearchOutcome reached = search_orders(phase, greedy.order, greedy.horizon, limits, nullptr);
  EXPECT_EQ(reached.evaluations, 0u);
  EXPECT_EQ(reached.order, greedy.order);
  const SearchOutcome none = search(phase, greedy, 2, 1, 0);
  EXPECT_EQ(none.order, greedy.order);
  EXPECT_EQ(none.horizon, greedy.horizon);
}

// An interrupt ends the search at the next exchange point with the best order
// found until then; one raised before the start leaves the start order.
TEST(OrderSearch, AnInterruptEndsTheSearchWithTheBestSoFar) {
  const ExchangeScheduleSnapshot snapshot = generated(PhasePattern::Hazards);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  const MaterializedSchedule greedy = testing_support::greedy(phase).value();
  for (const size_t jobs : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(jobs);
    std::atomic<bool> interrupt{false};
    SearchLimits limits;
    limits.jobs = jobs;
    limits.evaluations = 1'000'000;
    limits.interrupt = &interrupt;
    size_t exchanges = 0;
    const SearchOutcome cut =
        search_orders(phase, greedy.order, greedy.horizon, limits, [&](const SearchProgress&) {
          ++exchanges;
          interrupt.store(true);
        });
    EXPECT_EQ(cut.end, SearchEnd::Interrupted);
    EXPECT_EQ(exchanges, 1u);
    // One epoch of every thread, and each thread's start from a priority order.
    EXPECT_GT(cut.evaluations, 0u);
    EXPECT_LE(cut.evaluations, jobs * 17);
    EXPECT_LE(cut.horizon, greedy.horizon);
    EXPECT_EQ(testing_support::materialize(phase, cut.order).value().horizon, cut.horizon);

    const SearchOutcome before =
        search_orders(phase, greedy.order, greedy.horizon, limits, nullptr);
    EXPECT_EQ(before.end, SearchEnd::Interrupted);
    EXPECT_EQ(before.evaluations, 0u);
    EXPECT_EQ(before.order, greedy.order);
  }
}

// What a thread of the search throws reaches the caller once every thread
// has stopped, instead of ending the process.
TEST(OrderSearch, AnExceptionOnAnyThreadReachesTheCaller) {
  const ExchangeScheduleSnapshot snapshot = generated(PhasePattern::Multicast);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  const MaterializedSchedule greedy = testing_support::greedy(phase).value();
  for (const size_t jobs : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(jobs);
    SearchLimits limits;
    limits.jobs = jobs;
    limits.evaluations = 1'000'000;
    size_t exchanges = 0;
    EXPECT_THROW(static_cast<void>(search_orders(phase, greedy.order, greedy.horizon, limits,
                                                 [&](const SearchProgress&) {
                                                   if (++exchanges == 2) throw std::bad_alloc();
                                                 })),
                 std::bad_alloc);
    EXPECT_EQ(exchanges, 2u);
  }
}

// The shortest horizon of any order of `phase`, every permutation tried.
uint32_t optimum(const PreparedPhase& phase) {
  std::vector<size_t> order(phase.transfers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  uint32_t best = std::numeric_limits<uint32_t>::max();
  do {
    if (const std::optional<uint32_t> h = evaluate_order(phase, order, best, nullptr)) best = *h;
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// On small multicast phases, most of whose greedy schedules are not the
// shortest, the search finds the shortest order of all but one of twelve
// (that one within 1%), and says what found each better one.
TEST(OrderSearch, FindsTheOptimumOfSmallMulticastPhases) {
  size_t improved = 0, optimal = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    GeneratorOptions options;
    options.seed = seed;
    options.tile_count = 8;
    options.phase_count = 1;
    options.transfers = 7;
    options.patterns = {PhasePattern::Multicast};
    options.max_words = 300;
    options.max_destinations = 5;
    const ExchangeScheduleSnapshot snapshot = generate_snapshot(options).value();
    const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
    const MaterializedSchedule greedy = testing_support::greedy(phase).value();
    const uint32_t best = optimum(phase);
    const SearchOutcome found = search(phase, greedy, 2, 1, 3000);
    EXPECT_LE(found.horizon, best + best / 100);
    if (found.horizon == best) ++optimal;
    if (found.horizon == greedy.horizon) continue;
    ++improved;
    EXPECT_NE(found.found_by, "production");
  }
  EXPECT_GE(optimal, 11u);
  EXPECT_GE(improved, 8u);
}

TEST(OrderSearch, BetterFoundRanksHorizonThenEpochThenThread) {
  EXPECT_TRUE(better_found({10, 5, 3}, {11, 0, 0}));
  EXPECT_TRUE(better_found({10, 1, 3}, {10, 2, 0}));
  EXPECT_TRUE(better_found({10, 1, 0}, {10, 1, 1}));
  // The ranking is strict: an entry does not rank before its equal.
  EXPECT_FALSE(better_found({10, 1, 1}, {10, 1, 1}));
}

TEST(OrderSearch, CriticalTransfersFollowTheBottleneckBack) {
  const ExchangeScheduleSnapshot snapshot = generated(PhasePattern::Hazards);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  const MaterializedSchedule greedy = testing_support::greedy(phase).value();
  const std::vector<size_t> path = critical_transfers(phase.problem, greedy.placements);
  ASSERT_FALSE(path.empty());
  // It starts at the last finisher, and each step finishes no later.
  for (const auto& p : greedy.placements) EXPECT_LE(p->finish, greedy.placements[path[0]]->finish);
  for (size_t i = 1; i < path.size(); ++i)
    EXPECT_LE(greedy.placements[path[i]]->finish, greedy.placements[path[i - 1]]->finish);
}

}  // namespace
}  // namespace vexa
