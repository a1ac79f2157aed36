/*
 * Works in two passes: the first bounds-checks each destination tile and counts arrivals, and the
 * second relies on both results to record a base address where the count is exactly one.
 */
#include "scheduling/receive_configuration.h"

namespace vexa {

LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  ReceiveConfiguration receive{std::vector<uint64_t>(tile_count, 0),
                               std::vector<uint32_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    for (const PendingDestination& d : t.destinations) {
      if (d.tile >= tile_count)
        return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++receive.incoming_counts[d.tile];
    }
  }
  for (const PendingTransfer& t : transfers) {
    // A multicast leaves the base at 0 even on a tile it alone reaches.
    if (t.destinations.size() != 1) continue;
    const PendingDestination& d = t.destinations[0];
    if (receive.incoming_counts[d.tile] == 1) receive.incoming_bases[d.tile] = d.address;
  }
  return receive;
}

}  // namespace vexa
