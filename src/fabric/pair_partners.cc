#include "fabric/pair_partners.h"

#include <algorithm>
#include <limits>

#include "fabric/c600.h"

namespace vexa {

std::vector<ExchangeResult<uint16_t>> c600_pair_partners(uint16_t tile_count) {
  const std::span<const uint16_t> physical =
      c600_layout().first(std::min<size_t>(kC600TileCount, tile_count));
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // C600 physical ids are distinct and below 23 << 6, so one slot each.
  std::vector<uint32_t> logical_by_physical(size_t{1} << 11, kNone);
  for (size_t logical = 0; logical < physical.size(); ++logical)
    logical_by_physical[physical[logical]] = static_cast<uint32_t>(logical);

  std::vector<ExchangeResult<uint16_t>> out;
  out.reserve(tile_count);
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const auto logical = static_cast<uint16_t>(tile);
    // Tiles past the C600 layout have no physical id, so no partner either.
    const uint32_t partner =
        tile < physical.size() ? logical_by_physical[uint32_t{physical[tile]} ^ 2u] : kNone;
    if (partner == kNone) {
      out.push_back(std::unexpected(ExchangeError::tile(logical)));
      continue;
    }
    out.push_back(static_cast<uint16_t>(partner));
  }
  return out;
}

}  // namespace vexa
