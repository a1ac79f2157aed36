#pragma once
// One placed send or receive as the memory-element rule sees it.

#include <cstdint>
#include <span>

#include "fabric/memory_element.h"
#include "support/small_vector.h"

namespace vexa {

/// The elements of a send: a span of at most kMaximumTransferWords words
/// touches at most three, held inline; the sources of many Repeat iterations
/// may touch more, and need not be consecutive.
using MemoryElements = SmallVector<ExchangeMemoryElement, 3>;

/// The ranks of a span that touches no element: no rank lies in it.
inline constexpr MemoryElementRanks kNoElementRanks{1, 0};

/// The elements a placed send reads and when it reads them.
struct SendAccess {
  /// The transfer's source elements.
  MemoryElements elements;
  /// Cycle interval [start, end) during which memory is touched.
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const SendAccess&) const = default;
};

/// The elements a placed receive writes and when it writes them. One
/// destination span touches consecutive elements, so their ranks are kept
/// instead of a list: a receive is most of a schedule's accesses.
struct ReceiveAccess {
  /// The ranks of the destination span's elements (kNoElementRanks for none).
  MemoryElementRanks ranks = kNoElementRanks;
  /// Cycle interval [start, end) during which memory is touched.
  uint32_t start = 0;
  uint32_t end = 0;
};

/// True when one of `elements` has a rank within `ranks`.
[[nodiscard]] inline bool touches_ranks(std::span<const ExchangeMemoryElement> elements,
                                        MemoryElementRanks ranks) {
  for (const ExchangeMemoryElement e : elements) {
    const uint32_t rank = memory_element_rank(e);
    if (rank >= ranks.first && rank <= ranks.last) return true;
  }
  return false;
}

}  // namespace vexa
