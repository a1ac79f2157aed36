#include "fabric/c600.h"

#include <array>

namespace vexa {
namespace {

// Pairs run up the even columns of pairs and down the odd ones.
constexpr std::array<uint16_t, kC600TileCount> kLayout = [] {
  std::array<uint16_t, kC600TileCount> tiles{};
  for (uint32_t t = 0; t < kC600TileCount; ++t) {
    const uint32_t h = t >> 1;
    const uint32_t k = h / 23;
    const uint32_t e = h % 23;
    const uint32_t r = k % 2 == 0 ? e : 22 - e;
    tiles[t] = static_cast<uint16_t>(r << 6 | (k >> 1) << 2 | (t & 1) << 1 | (k & 1));
  }
  return tiles;
}();

}  // namespace

std::span<const uint16_t, kC600TileCount> c600_layout() { return kLayout; }

}  // namespace vexa
