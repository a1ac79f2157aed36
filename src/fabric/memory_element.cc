#include "fabric/memory_element.h"

#include <algorithm>
#include <optional>

namespace vexa {

ExchangeMemoryElement memory_element_of(uint32_t address) {
  if (address < 0x80000u) return {false, address / 16384};
  return {true, (address - 0x80000u) / 32768};
}

std::vector<ExchangeMemoryElement> memory_elements(uint32_t address, uint32_t words) {
  std::vector<ExchangeMemoryElement> out;
  for_each_memory_element(address, words, [&](ExchangeMemoryElement e) { out.push_back(e); });
  return out;
}

namespace {

// Elements in ascending order as one number: the 32 lower elements first,
// then the upper ones. Elements cover the address space without gaps, so the
// elements a span touches are the ranks from its first byte's to its last's.
[[nodiscard]] uint32_t element_rank(uint32_t address) {
  constexpr uint32_t kLowerElements = 0x80000u / 16384;
  const ExchangeMemoryElement e = memory_element_of(address);
  return e.upper ? kLowerElements + e.index : e.index;
}

// The ranks a span touches, first to last.
struct ElementRanks {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Nothing for a span that touches no element. The end saturates at
// 0xFFFFFFFF, so that byte itself is never touched.
[[nodiscard]] std::optional<ElementRanks> element_ranks(uint32_t address, uint32_t words) {
  constexpr uint64_t kLast = 4294967295u;
  const uint64_t end =
      words >= (1u << 30) ? kLast : std::min<uint64_t>(kLast, uint64_t{address} + 4ull * words);
  if (end <= address) return std::nullopt;
  return ElementRanks{element_rank(address), element_rank(static_cast<uint32_t>(end - 1))};
}

}  // namespace

bool spans_share_effective_memory_element(uint32_t first_address, uint32_t first_words,
                                          uint32_t second_address, uint32_t second_words) {
  // Without allocation: the loopback rule and schedule validation ask this
  // for many pairs of spans.
  const std::optional<ElementRanks> a = element_ranks(first_address, first_words);
  if (!a) return false;
  const std::optional<ElementRanks> b = element_ranks(second_address, second_words);
  if (!b) return false;
  return a->first <= b->last && b->first <= a->last;
}

}  // namespace vexa
