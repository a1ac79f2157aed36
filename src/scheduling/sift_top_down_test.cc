/*
 * Builds random heaps, lowers the top and checks that one sift restores the heap order without
 * losing or duplicating a value.
 */
#include "scheduling/sift_top_down.h"

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(SiftTopDown, RestoresTheHeapAfterTheTopGetsWorse) {
  std::mt19937 rng(7);
  for (const size_t size : {1u, 2u, 3u, 8u, 9u, 100u, 1000u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<int> heap(size);
      for (int& value : heap) value = static_cast<int>(rng() % 50);
      std::make_heap(heap.begin(), heap.end());
      // Subtracts 0 to 59 from a top of at most 49, so the top may stay put or sink below every
      // other value.
      heap.front() -= static_cast<int>(rng() % 60);
      std::vector<int> before = heap;
      sift_top_down(std::span<int>(heap), std::less<int>{});
      EXPECT_TRUE(std::is_heap(heap.begin(), heap.end())) << size;
      std::sort(before.begin(), before.end());
      std::vector<int> after = heap;
      std::sort(after.begin(), after.end());
      EXPECT_EQ(before, after) << size;
    }
  }
}

}  // namespace
}  // namespace vexa
