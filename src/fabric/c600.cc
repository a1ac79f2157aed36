#include "fabric/c600.h"

namespace vexa {

std::vector<uint16_t> c600_physical_tiles() {
  std::vector<uint16_t> tiles;
  tiles.reserve(kC600TileCount);
  for (uint32_t t = 0; t < kC600TileCount; ++t) {
    // Pairs run up the even columns of pairs and down the odd ones.
    const uint32_t h = t >> 1;
    const uint32_t k = h / 23;
    const uint32_t e = h % 23;
    const uint32_t r = k % 2 == 0 ? e : 22 - e;
    tiles.push_back(static_cast<uint16_t>(r << 6 | (k >> 1) << 2 | (t & 1) << 1 | (k & 1)));
  }
  return tiles;
}

}  // namespace vexa
