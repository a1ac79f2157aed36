#pragma once
// One placed send or receive as the memory-element rule sees it.

#include <cstdint>
#include <vector>

#include "fabric/memory_element.h"

namespace vexa {

/// The elements a placed access touches and when it touches them.
struct MemoryAccess {
  /// A send's source elements, or the elements of a receive's destination span.
  std::vector<ExchangeMemoryElement> elements;
  /// Cycle interval [start, end) during which memory is touched.
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const MemoryAccess&) const = default;
};

}  // namespace vexa
