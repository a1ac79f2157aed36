/*
 * Places word buffers in each tile's memory between two moving ends: low_ rises as own buffers and
 * source spans are taken, high_ falls as shared buffers are taken, and the bytes between them are
 * free. A reservation first measures that space and, when the request does not fit, resets the
 * tile to its full range, so later buffers may then overlap earlier ones. Offsets, gaps and
 * strides are drawn from the caller's Prng, so the order of calls decides the layout.
 */
#include "generator/tile_memory.h"

#include <algorithm>

#include "support/fatal.h"

namespace vexa {
namespace {

// The mask works only for a power of two: 0x1235 with align 8 gives 0x1230.
[[nodiscard]] uint32_t align_down(uint32_t value, uint32_t align) { return value & ~(align - 1); }

}  // namespace

TileSpace::TileSpace(uint16_t tile_count, Prng& rng) : low_(tile_count), high_(tile_count) {
  for (uint16_t t = 0; t < tile_count; ++t) {
    low_[t] = 64 * static_cast<uint32_t>(rng.below(64));
    high_[t] = kGeneratedMemoryEnd - 64 * static_cast<uint32_t>(rng.below(16));
  }
}

uint32_t TileSpace::gap(uint32_t align, bool padded, Prng& rng) {
  // Without padding the test stops before rng is asked, so such a call draws nothing here.
  return padded && rng.chance(30) ? align * static_cast<uint32_t>(rng.range(1, 16)) : 0;
}

void TileSpace::reuse(uint16_t tile) {
  low_[tile] = 0;
  high_[tile] = kGeneratedMemoryEnd;
}

uint32_t TileSpace::free_words(uint16_t tile, uint32_t align) const {
  const uint32_t at = align_up(low_[tile], align);
  // Rounding up can carry the address past high_, where the unsigned subtraction would wrap.
  return at >= high_[tile] ? 0 : (high_[tile] - at) / 4;
}

uint32_t TileSpace::common_free_words(std::span<const uint16_t> tiles, uint32_t align) const {
  uint32_t low = 0;
  uint32_t high = kGeneratedMemoryEnd;
  for (uint16_t tile : tiles) {
    low = std::max(low, low_[tile]);
    high = std::min(high, high_[tile]);
  }
  low = align_up(low, align);
  high = align_down(high, align);
  return low >= high ? 0 : (high - low) / 4;
}

uint32_t TileSpace::reserve(uint16_t tile, uint32_t words, uint32_t align, bool padded, Prng& rng) {
  internal_assert(4ull * words <= kGeneratedMemoryEnd, "buffer fits a tile");
  if (free_words(tile, align) < words) reuse(tile);
  const uint32_t at = align_up(low_[tile], align);
  low_[tile] = at + 4 * words + gap(align, padded, rng);
  return at;
}

uint32_t TileSpace::reserve_common(std::span<const uint16_t> tiles, uint32_t words, uint32_t align,
                                   Prng& rng) {
  internal_assert(4ull * words <= kGeneratedMemoryEnd, "buffer fits a tile");
  // The address must be free on every tile, so one crowded tile resets the whole group.
  if (common_free_words(tiles, align) < words)
    for (uint16_t tile : tiles) reuse(tile);
  uint32_t high = kGeneratedMemoryEnd;
  for (uint16_t tile : tiles) high = std::min(high, high_[tile]);
  const uint32_t at = align_down(high - 4 * words, align);
  // The gap is cut to the address itself, so the new end stops at 0 instead of wrapping.
  const uint32_t below = at - std::min(at, gap(align, rng.chance(50), rng));
  for (uint16_t tile : tiles) high_[tile] = below;
  return at;
}

void TileSpace::reserve_sources(uint16_t tile, uint32_t words, uint32_t align, uint32_t iterations,
                                bool off_grid, Prng& rng, std::vector<uint32_t>& out) {
  const uint32_t bytes = 4 * words;
  internal_assert(bytes <= kGeneratedMemoryEnd, "source span fits a tile");
  const uint32_t packed = align_up(bytes, align);
  uint32_t stride = packed;
  if (iterations > 1) {
    const uint64_t kind = rng.below(10);
    if (kind == 7 || kind == 8) stride = packed + align * static_cast<uint32_t>(rng.range(1, 64));
    // Overlapping windows: 4 words at align 8 pack to 16 bytes, so the stride is 8 or 16.
    if (kind == 9) stride = align * static_cast<uint32_t>(rng.range(1, packed / align));
  }
  // One spare word leaves room for the off-grid start.
  if (free_words(tile, 8) < words + 1) reuse(tile);
  uint32_t base = align_up(low_[tile], align);
  if (off_grid && base % 8 == 0) base += 4;
  // Counts the starts whose whole span ends by high_: with 100 bytes left, 16-byte spans and
  // stride 24, 84 / 24 + 1 = 4, the last one covering bytes 72 to 88.
  const uint32_t fitting = (high_[tile] - base - bytes) / stride + 1;
  iterations = std::clamp<uint32_t>(iterations, 1, fitting);
  for (uint32_t i = 0; i < iterations; ++i) out.push_back(base + i * stride);
  low_[tile] = base + (iterations - 1) * stride + bytes + gap(align, true, rng);
}

}  // namespace vexa
