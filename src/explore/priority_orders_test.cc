#include "explore/priority_orders.h"

#include <algorithm>
#include <numeric>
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
  options.transfers = 24;
  options.patterns = {pattern};
  options.max_words = 800;
  return generate_snapshot(options).value();
}

// Every rule, with and without noise, gives a permutation that keeps every
// dependency, and the same one for the same noise seed.
TEST(PriorityOrder, EveryRuleGivesARepeatableTopologicalPermutation) {
  for (const PhasePattern pattern : {PhasePattern::Hazards, PhasePattern::Repeat,
                                     PhasePattern::Multicast, PhasePattern::Mixed}) {
    const ExchangeScheduleSnapshot snapshot = generated(pattern);
    const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
    std::vector<PriorityRule> rules(std::begin(kPriorityRules), std::end(kPriorityRules));
    rules.push_back({PriorityKey::RemainingWork, 120, 50, 7});
    for (const PriorityRule& rule : rules) {
      SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " slack " +
                   std::to_string(rule.slack_percent));
      const std::vector<size_t> order = priority_order(phase.inputs(), rule).value();
      EXPECT_EQ(priority_order(phase.inputs(), rule), order);
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<size_t> all(phase.problem.transfers.size());
      std::iota(all.begin(), all.end(), size_t{0});
      EXPECT_EQ(sorted, all);
      std::vector<size_t> position(order.size());
      for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
      for (size_t b = 0; b < order.size(); ++b)
        for (size_t a : phase.problem.predecessors[b]) EXPECT_LT(position[a], position[b]);
    }
  }
}

// With a slack longer than the phase every ready transfer is a candidate, so
// the key alone decides: the largest area first.
TEST(PriorityOrder, AWideSlackLeavesTheKeyToDecide) {
  const ExchangeScheduleSnapshot snapshot = generated(PhasePattern::Multicast);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  const std::span<const PendingTransfer> transfers = phase.problem.transfers;
  auto area = [&](size_t t) {
    return uint64_t{transfers[t].words} * (1 + transfers[t].destinations.size());
  };
  const std::vector<size_t> wide =
      priority_order(phase.inputs(), {PriorityKey::LargestArea, 1'000'000}).value();
  // Nothing depends on anything in a multicast phase: every transfer is ready at once.
  for (const auto& p : phase.problem.predecessors) ASSERT_TRUE(p.empty());
  for (size_t i = 1; i < wide.size(); ++i) EXPECT_GE(area(wide[i - 1]), area(wide[i]));
}

}  // namespace
}  // namespace vexa
