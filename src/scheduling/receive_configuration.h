#pragma once
// How each tile receives in a phase. A tile whose only incoming destination
// belongs to a single-destination transfer receives point-to-point at its
// receive base; every other tile receives through multicast rows.

#include <cstdint>
#include <span>
#include <vector>

#include "scheduling/pending_transfer.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// Per-tile receive configuration of a phase.
struct ReceiveConfiguration {
  /// Number of destinations, over all transfers, on the tile.
  std::vector<uint64_t> incoming_counts;
  /// The destination address of the tile's only incoming single-destination
  /// transfer; 0 otherwise.
  std::vector<uint32_t> incoming_bases;
  bool operator==(const ReceiveConfiguration&) const = default;
};

/// Derives the configuration; a destination tile not below `tile_count` fails
/// with `InvalidDestination`.
[[nodiscard]] LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count);

}  // namespace vexa
