/*
 * Table test of touches_ranks: both ends of the range count as inside, and an element must itself
 * lie in the range.
 */
#include "scheduling/memory_access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using E = ExchangeMemoryElement;

struct TouchCase {
  std::string name;
  std::vector<E> elements;
  MemoryElementRanks ranks;
  bool touches;
};

TEST(MemoryAccess, ElementsTouchRanksOnlyByAnElementWithin) {
  // The 32 lower elements rank before the upper ones, so the first upper element falls in {31,
  // 32}, while lower index 1 misses {33, 33}. kNoElementRanks has first above last, so no rank can
  // satisfy both comparisons.
  const TouchCase cases[] = {
      {"an element at the first rank", {{false, 3}}, {3, 5}, true},
      {"an element at the last rank", {{false, 5}}, {3, 5}, true},
      {"an element just past the last rank", {{false, 6}}, {3, 5}, false},
      {"the first upper element after the lower ones", {{true, 0}}, {31, 32}, true},
      {"a lower element with the index of an upper one", {{false, 1}}, {33, 33}, false},
      // Repeat sources need not be consecutive: spanning the ranks is not enough.
      {"elements on both sides of the ranks", {{false, 0}, {false, 9}}, {3, 5}, false},
      {"no ranks at all", {{false, 0}, {false, 1}}, kNoElementRanks, false},
      {"no elements", {}, {0, 40}, false},
  };
  for (const TouchCase& c : cases)
    EXPECT_EQ(touches_ranks(c.elements, c.ranks), c.touches) << c.name;
}

}  // namespace
}  // namespace vexa
