/*
 * Builds a topology from the leading tiles of the C600 layout and asks it for each logical tile's
 * partner, giving one result per tile in tile order.
 */
#include "scheduling/c600_partners.h"

#include <algorithm>

#include "exchange/topology.h"
#include "support/fatal.h"

namespace vexa {

std::vector<ExchangeResult<uint16_t>> c600_pair_partners(uint16_t tile_count) {
  std::vector<uint16_t> physical = Topology::c600();
  // The minimum only ever shortens the layout; a plain resize to a larger tile count would append
  // zeros as physical tiles.
  physical.resize(std::min<size_t>(physical.size(), tile_count));
  std::vector<ExchangeResult<uint16_t>> out;
  out.reserve(tile_count);
  if (physical.empty()) return out;
  // Taken before the move below, which gives the vector's contents away.
  const size_t known = physical.size();
  ExchangeResult<Topology> topology = Topology::create(std::move(physical));
  internal_assert(topology.has_value(), "C600 prefix is a topology");
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const auto logical = static_cast<uint16_t>(tile);
    // Tiles past the C600 layout are outside the topology as well.
    if (tile >= known) {
      out.push_back(std::unexpected(ExchangeError::tile(logical)));
      continue;
    }
    out.push_back(topology->paired_logical(logical));
  }
  return out;
}

}  // namespace vexa
