#pragma once
// One byte range that one transfer touches on one tile.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// A read (source range) or write (destination range) of [start, end).
struct TransferAccess {
  /// Index into the phase's pending transfers.
  size_t transfer = 0;
  uint64_t start = 0;
  /// start + 4 x words, exclusive; 64 bits so it never wraps.
  uint64_t end = 0;
  /// False for a source range, true for a destination range.
  bool write = false;
  bool operator==(const TransferAccess&) const = default;
};

}  // namespace vexa
