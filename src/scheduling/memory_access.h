#pragma once
// One placed send or receive as the memory-element rule sees it.

#include <cstdint>

#include "fabric/memory_element.h"
#include "support/small_vector.h"

namespace vexa {

/// The elements of one access: a span of at most kMaximumTransferWords words
/// touches at most three, held inline; the sources of many Repeat iterations
/// may touch more.
using MemoryElements = SmallVector<ExchangeMemoryElement, 3>;

/// The elements a placed access touches and when it touches them.
struct MemoryAccess {
  /// A send's source elements, or the elements of a receive's destination span.
  MemoryElements elements;
  /// Cycle interval [start, end) during which memory is touched.
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const MemoryAccess&) const = default;
};

}  // namespace vexa
