/*
 * Maps byte addresses to memory elements, and decides whether two spans meet by comparing the
 * ranks of their first and last elements.
 */
#include "fabric/memory_element.h"

#include <algorithm>
#include <optional>

namespace vexa {

ExchangeMemoryElement memory_element_of(uint32_t address) {
  if (address < 0x80000u) return {false, address / 16384};
  // Indices restart at the boundary: 0x7FFFF is lower element 31, while 0x90000 is upper element
  // 0x10000 / 32768 = 2.
  return {true, (address - 0x80000u) / 32768};
}

std::vector<ExchangeMemoryElement> memory_elements(uint32_t address, uint32_t words) {
  std::vector<ExchangeMemoryElement> out;
  for_each_memory_element(address, words, [&](ExchangeMemoryElement e) { out.push_back(e); });
  return out;
}

std::optional<MemoryElementRanks> memory_element_ranks(uint32_t address, uint32_t words) {
  constexpr uint64_t kLast = 4294967295u;
  const uint64_t end =
      words >= (1u << 30) ? kLast : std::min<uint64_t>(kLast, uint64_t{address} + 4ull * words);
  // True for zero words and for a span starting at the saturated end.
  if (end <= address) return std::nullopt;
  // The end is exclusive, hence the -1: one word at 0x3FFC ends at 0x4000 but stays in rank 0.
  return MemoryElementRanks{memory_element_rank(memory_element_of(address)),
                            memory_element_rank(memory_element_of(static_cast<uint32_t>(end - 1)))};
}

bool spans_share_effective_memory_element(uint32_t first_address, uint32_t first_words,
                                          uint32_t second_address, uint32_t second_words) {
  // Without allocation: the loopback rule and schedule validation ask this
  // for many pairs of spans.
  const std::optional<MemoryElementRanks> a = memory_element_ranks(first_address, first_words);
  if (!a) return false;
  const std::optional<MemoryElementRanks> b = memory_element_ranks(second_address, second_words);
  if (!b) return false;
  // Inclusive ranges meet when each starts no later than the other ends: 0..1 and 1..3 share rank
  // 1.
  return a->first <= b->last && b->first <= a->last;
}

}  // namespace vexa
