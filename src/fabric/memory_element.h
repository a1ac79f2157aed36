#pragma once
// Effective memory elements: the granule of every memory-hazard rule. Below
// 0x80000 a tile's memory is cut into 16 KiB elements, above it into 32 KiB ones.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace vexa {

/// One effective memory element of a tile.
struct ExchangeMemoryElement {
  bool upper = false;  // at or above byte address 0x80000
  uint32_t index = 0;  // 16 KiB units from 0, or 32 KiB units from 0x80000

  auto operator<=>(const ExchangeMemoryElement&) const = default;
};

/// The element holding byte `address`.
[[nodiscard]] ExchangeMemoryElement memory_element_of(uint32_t address);

/// Calls `visit(element)` for every element touched by `words` words at
/// `address`, ascending and without repeats.
template <class Visit>
void for_each_memory_element(uint32_t address, uint32_t words, Visit&& visit) {
  constexpr uint64_t kLast = 4294967295u;
  const uint64_t end =
      words >= (1u << 30) ? kLast : std::min<uint64_t>(kLast, uint64_t{address} + 4ull * words);
  uint64_t at = address;
  while (at < end) {
    const ExchangeMemoryElement e = memory_element_of(static_cast<uint32_t>(at));
    visit(e);
    const uint64_t next =
        e.upper ? 0x80000ull + (uint64_t{e.index} + 1) * 32768 : (uint64_t{e.index} + 1) * 16384;
    at = std::min(next, kLast);
  }
}

/// The elements touched by a span, ascending and without repeats.
[[nodiscard]] std::vector<ExchangeMemoryElement> memory_elements(uint32_t address, uint32_t words);

/// The elements a span touches as ranks: every element in ascending order
/// numbered from 0 (the 32 lower elements, then the upper ones). Elements
/// cover the address space without gaps, so a span touches exactly the ranks
/// from its first byte's to its last's.
struct MemoryElementRanks {
  uint32_t first = 0;
  uint32_t last = 0;
};

/// The rank of one element.
[[nodiscard]] constexpr uint32_t memory_element_rank(ExchangeMemoryElement e) {
  constexpr uint32_t kLowerElements = 0x80000u / 16384;
  return e.upper ? kLowerElements + e.index : e.index;
}

/// The ranks touched by a span; nothing for a span that touches no element
/// (the end saturates at 0xFFFFFFFF, so that byte itself is never touched).
[[nodiscard]] std::optional<MemoryElementRanks> memory_element_ranks(uint32_t address,
                                                                     uint32_t words);

/// True when the two spans (address, words) touch a common element.
[[nodiscard]] bool spans_share_effective_memory_element(uint32_t first_address,
                                                        uint32_t first_words,
                                                        uint32_t second_address,
                                                        uint32_t second_words);

}  // namespace vexa
