#include "explore/least_assignment.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// The least assignment by trying every permutation.
int64_t by_every_permutation(const std::vector<int64_t>& cost, size_t size) {
  std::vector<size_t> column(size);
  std::iota(column.begin(), column.end(), size_t{0});
  int64_t best = std::numeric_limits<int64_t>::max();
  do {
    int64_t sum = 0;
    for (size_t row = 0; row < size; ++row) sum += cost[row * size + column[row]];
    best = std::min(best, sum);
  } while (std::next_permutation(column.begin(), column.end()));
  return best;
}

// Random matrices of up to 7 rows, some entries forbidding a pair (a huge
// cost), others negative: the same least cost as trying every assignment.
TEST(LeastAssignment, EqualsTheBestOfEveryPermutation) {
  uint64_t state = 12345;
  auto next = [&](uint64_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % below;
  };
  constexpr int64_t kForbidden = int64_t{1} << 40;
  for (int round = 0; round < 300; ++round) {
    const size_t size = 1 + next(7);
    std::vector<int64_t> cost(size * size);
    for (int64_t& c : cost) c = next(5) == 0 ? kForbidden : static_cast<int64_t>(next(1000)) - 200;
    SCOPED_TRACE(round);
    EXPECT_EQ(least_assignment(cost, size), by_every_permutation(cost, size));
  }
  EXPECT_EQ(least_assignment({}, 0), 0);
}

}  // namespace
}  // namespace vexa
