#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "explore/priority_orders.h"
#include "generator/snapshot_generator.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"

namespace vexa {
namespace {

std::vector<PendingTransfer> generated_transfers(PhasePattern pattern, uint16_t tiles) {
  GeneratorOptions options;
  options.tile_count = tiles;
  options.phase_count = 1;
  options.transfers = 24;
  options.patterns = {pattern};
  options.max_words = 800;
  const ExchangeScheduleSnapshot snapshot = generate_snapshot(options).value();
  return pending_from_problem(snapshot.phases.front(), tiles).value();
}

// Every rule gives a permutation that keeps every dependency.
TEST(PriorityOrder, EveryRuleGivesATopologicalPermutation) {
  for (const PhasePattern pattern : {PhasePattern::Hazards, PhasePattern::Repeat, PhasePattern::Mixed}) {
    const std::vector<PendingTransfer> transfers = generated_transfers(pattern, 16);
    const SchedulingProblem problem(transfers, 16);
    for (const PriorityRule rule : kPriorityRules) {
      SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " " +
                   std::string(priority_rule_name(rule)));
      const std::vector<size_t> order = priority_order(problem, rule);
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<size_t> all(transfers.size());
      std::iota(all.begin(), all.end(), size_t{0});
      EXPECT_EQ(sorted, all);
      std::vector<size_t> position(order.size());
      for (size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
      for (size_t b = 0; b < order.size(); ++b)
        for (size_t a : problem.predecessors[b]) EXPECT_LT(position[a], position[b]);
    }
  }
}

// Without dependencies the order is the rule's ranking itself.
TEST(PriorityOrder, WithoutDependenciesTheRuleRanks) {
  const std::vector<PendingTransfer> transfers = generated_transfers(PhasePattern::Multicast, 16);
  const SchedulingProblem problem(transfers, 16);
  for (const auto& p : problem.predecessors) ASSERT_TRUE(p.empty());
  const std::vector<size_t> order = priority_order(problem, PriorityRule::MostDestinationsFirst);
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_GE(transfers[order[i - 1]].destinations.size(), transfers[order[i]].destinations.size());
}

}  // namespace
}  // namespace vexa
