#pragma once
// A replacement exchange row for a later Repeat iteration. Nothing in this
// system produces one; results carry empty lists of them.

#include <cstdint>
#include <vector>

namespace vexa {

/// The instruction words of a replacement row and the position it applies to.
struct ExchangeRowPatch {
  std::vector<uint32_t> words;
  uint32_t position = 0;
  bool operator==(const ExchangeRowPatch&) const = default;
};

}  // namespace vexa
