#pragma once
// Where and when a placed transfer ended up, as the improvement search reads it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexa {

/// Written once for every placed transfer.
struct TransferPlacement {
  /// The last transfer placed before it that used its bottleneck tile on the
  /// same side (sending for the source or partner, receiving otherwise).
  std::optional<size_t> critical_predecessor;
  /// First cycle of the transfer's send payload.
  uint32_t start = 0;
  /// Cycle at which the transfer is complete on all its tiles.
  uint32_t finish = 0;
  /// The tile whose readiness determined the start.
  uint16_t bottleneck_tile = 0;
  bool operator==(const TransferPlacement&) const = default;
};

}  // namespace vexa
