#pragma once
// Where generated transfers read and write in a tile's memory. Within one
// phase every tile hands out its source spans and own receive buffers one
// after the other from the bottom of its memory, as a compiler lays out
// tensors, and buffers at an address shared by several tiles from the top
// down, so that only the hazard patterns make transfers touch the same bytes.
// Spans end below 0x9C000, so every address is encodable.

#include <cstdint>
#include <span>
#include <vector>

#include "generator/prng.h"

namespace vexa {

/// End of every generated span, source or destination.
inline constexpr uint32_t kGeneratedMemoryEnd = 0x9C000;

/// `value` rounded up to a multiple of `align` (a power of two).
[[nodiscard]] inline uint32_t align_up(uint32_t value, uint32_t align) {
  return (value + align - 1) & ~(align - 1);
}

/// Per-tile bump allocation of the buffers of one phase, upward for a tile's
/// own buffers and downward for shared ones. A tile whose memory is used up
/// starts again, reusing its bytes.
class TileSpace {
 public:
  /// Every tile starts at small random offsets from both ends.
  TileSpace(uint16_t tile_count, Prng& rng);

  /// Words that still fit on `tile` at the next address aligned to `align`.
  [[nodiscard]] uint32_t free_words(uint16_t tile, uint32_t align) const;

  /// Words that still fit at one address common to every tile of `tiles`.
  [[nodiscard]] uint32_t common_free_words(std::span<const uint16_t> tiles, uint32_t align) const;

  /// Reserves `words` words on `tile` at an address aligned to `align` and
  /// returns it. `padded` leaves a random gap after the buffer at times.
  [[nodiscard]] uint32_t reserve(uint16_t tile, uint32_t words, uint32_t align, bool padded,
                                 Prng& rng);

  /// Reserves `words` words at one address on every tile of `tiles`.
  [[nodiscard]] uint32_t reserve_common(std::span<const uint16_t> tiles, uint32_t words,
                                        uint32_t align, Prng& rng);

  /// Reserves the source spans of up to `iterations` Repeat iterations of
  /// `words` words on `tile`, aligned to `align`, and appends their addresses
  /// to `out`: mostly packed slices one after the other, sometimes with gaps,
  /// sometimes overlapping windows. Fewer iterations when they do not fit.
  /// `off_grid` puts the first address 4 bytes off the 8-byte grid.
  void reserve_sources(uint16_t tile, uint32_t words, uint32_t align, uint32_t iterations,
                       bool off_grid, Prng& rng, std::vector<uint32_t>& out);

 private:
  /// A random gap after a buffer at times: compilers pack buffers, but not
  /// always tightly.
  [[nodiscard]] static uint32_t gap(uint32_t align, bool padded, Prng& rng);

  /// Starts `tile` again from both ends.
  void reuse(uint16_t tile);

  std::vector<uint32_t> low_;   // next free address of own buffers
  std::vector<uint32_t> high_;  // end of the free bytes, below the shared buffers
};

}  // namespace vexa
