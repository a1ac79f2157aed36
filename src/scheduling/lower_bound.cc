/*
 * Charges each transfer's work to one counter per tile and direction, then returns the largest
 * counter.
 */
#include "scheduling/lower_bound.h"

#include <algorithm>
#include <vector>

#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/fatal.h"

namespace vexa {

uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                   uint16_t tile_count) {
  // 64-bit sums let totals past 0xFFFFFFFF reach the final saturation instead of wrapping.
  std::vector<uint64_t> send(tile_count, 0);
  std::vector<uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const uint64_t work = transfer_work(t);
    internal_assert(t.source < tile_count, "transfer source below tile count");
    send[t.source] += work;
    if (t.partner) {
      internal_assert(*t.partner < tile_count, "transfer partner below tile count");
      // The partner is charged the full work, not a share: 8 paired words cost 4 on both sending
      // tiles.
      send[*t.partner] += work;
    }
    for (const PendingDestination& d : t.destinations) {
      internal_assert(d.tile < tile_count, "transfer destination below tile count");
      receive[d.tile] += work;
    }
  }
  // Stays 0 without tiles or transfers.
  uint64_t bound = 0;
  for (uint64_t v : send) bound = std::max(bound, v);
  for (uint64_t v : receive) bound = std::max(bound, v);
  return saturate_u32(bound);
}

}  // namespace vexa
