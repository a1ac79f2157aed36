/*
 * Pins how byte addresses map to memory elements: 16 KiB each below 0x80000 and 32 KiB each from
 * there up, with indices restarting at 0 in the upper part. The tests build on one another, from
 * single addresses and their order, to the list and the rank range of a span, to whether two spans
 * meet in one element. Spans are given as a start address and a count of 4-byte words, and their
 * end is exclusive.
 */
#include "fabric/memory_element.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using E = ExchangeMemoryElement;

TEST(MemoryElement, OfAddress) {
  // From 0x80000 up the index is the offset divided by 0x8000: 0x88000 gives 0x8000 / 0x8000 = 1,
  // and 0xFFFFFFFF gives 131055.
  const std::pair<uint32_t, E> cases[] = {
      {0x0, {false, 0}},      {0x3FFF, {false, 0}},         {0x4000, {false, 1}},
      {0x7FFFF, {false, 31}}, {0x80000, {true, 0}},         {0x87FFF, {true, 0}},
      {0x88000, {true, 1}},   {0xFFFFFFFF, {true, 131055}},
  };
  for (const auto& [address, element] : cases)
    EXPECT_EQ(memory_element_of(address), element) << std::hex << address;
}

TEST(MemoryElement, OrderedLowerBeforeUpperThenByIndex) {
  // Comparing the upper flag before the index keeps element order equal to address order, although
  // lower 31 has the larger index.
  EXPECT_LT((E{false, 31}), (E{true, 0}));
  EXPECT_LT((E{false, 0}), (E{false, 1}));
  EXPECT_LT((E{true, 0}), (E{true, 1}));
  EXPECT_EQ((E{true, 3}), (E{true, 3}));
  EXPECT_NE((E{true, 3}), (E{false, 3}));
}

struct SpanCase {
  std::string name;
  uint32_t address;
  uint32_t words;
  std::vector<E> elements;
};

TEST(MemoryElement, ElementsOfASpan) {
  // With an exclusive end, 4096 words from 0x4000 stop at 0x4000 + 16384 = 0x8000 and leave lower
  // element 2 out; two words from 0x3FFC end at 0x4004 and so reach element 1.
  const SpanCase cases[] = {
      {"no words touch nothing", 0x1000, 0, {}},
      {"one word inside one element", 0x3FFC, 1, {{false, 0}}},
      {"crossing a 16 KiB boundary", 0x3FFC, 2, {{false, 0}, {false, 1}}},
      {"crossing from lower to upper memory", 0x7FFFC, 2, {{false, 31}, {true, 0}}},
      {"last word of the first upper element", 0x87FFC, 1, {{true, 0}}},
      {"crossing a 32 KiB boundary", 0x87FFC, 2, {{true, 0}, {true, 1}}},
      {"16 KiB exactly", 0x4000, 4096, {{false, 1}}},
      // The end saturates at 0xFFFFFFFF, so the top byte is never touched.
      {"the last word", 0xFFFFFFFC, 1, {{true, 131055}}},
      {"starting on the top byte", 0xFFFFFFFF, 1, {}},
      {"running past the top", 0xFFFF0000, 0x10000, {{true, 131054}, {true, 131055}}},
  };
  for (const SpanCase& c : cases) {
    EXPECT_EQ(memory_elements(c.address, c.words), c.elements) << c.name;
    // The ranks are those of the listed elements, which are consecutive.
    const std::optional<MemoryElementRanks> ranks = memory_element_ranks(c.address, c.words);
    ASSERT_EQ(ranks.has_value(), !c.elements.empty()) << c.name;
    // An empty span has no ranks, and front() and back() below need a non-empty list.
    if (!ranks) continue;
    EXPECT_EQ(ranks->first, memory_element_rank(c.elements.front())) << c.name;
    EXPECT_EQ(ranks->last, memory_element_rank(c.elements.back())) << c.name;
    // Ranks run on without a gap from lower 31 to upper 0, so a span is one rank interval even
    // across 0x80000.
    for (size_t i = 1; i < c.elements.size(); ++i)
      EXPECT_EQ(memory_element_rank(c.elements[i]), memory_element_rank(c.elements[i - 1]) + 1)
          << c.name;
  }
}

TEST(MemoryElement, HugeWordCountsReachTheTop) {
  // From 2^30 words on the end is 0xFFFFFFFF whatever the start.
  const std::vector<E> all = memory_elements(0, 1u << 30);
  // The upper count is (2^32 - 2^19) / 2^15 = 131072 - 16 = 131056.
  ASSERT_EQ(all.size(), 32u + 131056u);
  EXPECT_EQ(all.front(), (E{false, 0}));
  EXPECT_EQ(all[31], (E{false, 31}));
  EXPECT_EQ(all[32], (E{true, 0}));
  EXPECT_EQ(all.back(), (E{true, 131055}));
  EXPECT_EQ(memory_elements(0x80000, 0xFFFFFFFF).size(), 131056u);
}

struct ShareCase {
  std::string name;
  uint32_t first_address;
  uint32_t first_words;
  uint32_t second_address;
  uint32_t second_words;
  std::optional<E> shared;  // the common element, if any
};

TEST(MemoryElement, SpansShareAnElement) {
  const ShareCase cases[] = {
      {"adjacent words across a 16 KiB boundary", 0x3FFC, 1, 0x4000, 1, std::nullopt},
      {"a span reaching into the next element", 0x3FFC, 2, 0x4000, 1, E{false, 1}},
      {"disjoint words of one 32 KiB element", 0x80000, 1, 0x87FFC, 1, E{true, 0}},
      {"a span reaching into upper memory", 0x7FFFC, 2, 0x80000, 1, E{true, 0}},
      {"disjoint words of one 16 KiB element", 0x1000, 1, 0x2000, 1, E{false, 0}},
      {"different 16 KiB elements", 0x1000, 4, 0x5000, 4, std::nullopt},
      {"overlapping bytes", 0x1000, 8, 0x1010, 8, E{false, 0}},
      {"an empty span shares nothing", 0x1000, 0, 0x1000, 4, std::nullopt},
      {"lower and upper element with the same index", 0x0, 1, 0x80000, 1, std::nullopt},
  };
  for (const ShareCase& c : cases) {
    const bool expected = c.shared.has_value();
    EXPECT_EQ(spans_share_effective_memory_element(c.first_address, c.first_words, c.second_address,
                                                   c.second_words),
              expected)
        << c.name;
    // The relation is symmetric.
    EXPECT_EQ(spans_share_effective_memory_element(c.second_address, c.second_words,
                                                   c.first_address, c.first_words),
              expected)
        << c.name;
    // Without a shared element `c.shared` is empty and must not be dereferenced.
    if (!expected) continue;
    const std::vector<E> first = memory_elements(c.first_address, c.first_words);
    const std::vector<E> second = memory_elements(c.second_address, c.second_words);
    // The named element has to appear in both lists, which ties the yes or no answer to
    // `memory_elements`.
    EXPECT_NE(std::find(first.begin(), first.end(), *c.shared), first.end()) << c.name;
    EXPECT_NE(std::find(second.begin(), second.end(), *c.shared), second.end()) << c.name;
  }
}

}  // namespace
}  // namespace vexa
