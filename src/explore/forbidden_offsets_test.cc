#include "explore/forbidden_offsets.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "explore/ordering_bound.h"

namespace vexa {
namespace {

constexpr int64_t kBelowAll = std::numeric_limits<int64_t>::min();
constexpr int64_t kAboveAll = std::numeric_limits<int64_t>::max();

TEST(ForbiddenOffsets, UsesRuleOutTheDifferencesThatWouldOverlapThem) {
  // Payloads [0, 10) and [0, 2): the second starts 10 after the first or ends 2 before it.
  const ResourceUse a{0, UseRole::Send, 0, 10, 10};
  const ResourceUse b{1, UseRole::Send, 0, 2, 2};
  EXPECT_EQ(forbidden_by_uses(ResourceKind::SendChannel, a, b), (ForbiddenRange{-1, 9}));
  // A read and a write of one element keep apart over their longer accesses.
  const ResourceUse read{0, UseRole::Send, 0, 10, 12};
  const ResourceUse write{1, UseRole::Receive, 1, 11, 13};
  EXPECT_EQ(forbidden_by_uses(ResourceKind::MemoryElement, read, write), (ForbiddenRange{-12, 10}));
  // One cycle and an empty use rule out no whole cycle.
  const ResourceUse empty{1, UseRole::Send, 0, 0, 0};
  const ResourceUse one{0, UseRole::Send, 0, 1, 1};
  EXPECT_EQ(forbidden_by_uses(ResourceKind::SendChannel, one, empty), std::nullopt);
  // A dependent starts at least the finish later; from its side, the mirror.
  EXPECT_EQ(forbidden_by_dependency(5), (ForbiddenRange{kBelowAll, 4}));
  EXPECT_EQ(mirrored(forbidden_by_dependency(5)), (ForbiddenRange{-4, kAboveAll}));
}

struct MergeCase {
  const char* name;
  std::vector<ForbiddenRange> ranges;
  PairDistances distances;
};

TEST(ForbiddenOffsets, TheRunAroundZeroGivesTheDistances) {
  const std::vector<MergeCase> cases = {
      {"one range", {{-1, 9}}, {10, 2}},
      {"touching ranges merge", {{10, 14}, {-1, 9}}, {15, 2}},
      {"overlaps on both sides", {{2, 6}, {-4, -1}, {-1, 3}}, {7, 5}},
      {"a gap ends the run", {{-1, 3}, {5, 9}}, {4, 2}},
      {"a run below 0", {{-9, -5}, {-4, -1}}, {kUnconstrained, kUnconstrained}},
      {"no range holds 0", {{1, 5}}, {kUnconstrained, kUnconstrained}},
      {"nothing", {}, {kUnconstrained, kUnconstrained}},
      {"a dependency", {forbidden_by_dependency(5)}, {5, kForbidden}},
      {"a dependency and a resource", {{3, 11}, forbidden_by_dependency(5)}, {12, kForbidden}},
      {"a zero finish joins a range from 0", {{0, 7}, forbidden_by_dependency(0)}, {8, kForbidden}},
      {"the dependent's side", {mirrored(forbidden_by_dependency(5)), {-9, -3}}, {kForbidden, 10}},
  };
  for (MergeCase c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged_distances(c.ranges), c.distances);
  }
}

}  // namespace
}  // namespace vexa
