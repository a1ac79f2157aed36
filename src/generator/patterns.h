#pragma once
// Generation of one phase of a snapshot in a chosen traffic pattern.

#include <cstdint>

#include "generator/phase_pattern.h"
#include "generator/prng.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// The shape limits of one generated phase. `generate_phase` expects a tile
/// count of at least 2, 1 <= min_words <= max_words <= 4148, max_iterations
/// and max_destinations of at least 2, and for the pairable and paired
/// patterns a multiple of 4 of at least 128 words within the word range.
struct PhaseLimits {
  uint16_t tile_count = 16;
  /// Transfers wanted. Point-to-point and shift phases make at most one per tile.
  uint32_t transfers = 32;
  uint32_t min_words = 1;
  uint32_t max_words = 4148;
  /// Repeat iterations of one transfer of the repeat and hazard patterns.
  uint32_t max_iterations = 8;
  /// Destinations of one multicast or broadcast (capped at the other tiles).
  uint32_t max_destinations = 64;
};

/// Words of the smallest and largest pairable or paired transfer the limits
/// allow: multiples of 4 (an even item count keeps the paired receive
/// controls apart), at least 128. `lo > hi` when there is none.
struct PairedWordRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

/// The paired word range of `limits`.
[[nodiscard]] PairedWordRange paired_word_range(const PhaseLimits& limits);

/// The number of transfers `generate_phase` makes in `pattern`: the wanted
/// count, and for point-to-point and shift phases at most one per tile.
[[nodiscard]] uint32_t phase_transfer_count(PhasePattern pattern, const PhaseLimits& limits);

/// Generates phase `phase` in `pattern`, drawing from `rng`. Every transfer
/// obeys the snapshot rules for `limits.tile_count` tiles, never has a
/// destination on its own source tile, and keeps its spans below 0x9C000.
/// Pairable and paired phases need one whole tile pair for the source and
/// another for the destinations; with fewer than 4 tiles they are made as
/// multicast phases.
[[nodiscard]] ExchangeScheduleProblem generate_phase(PhasePattern pattern, ExchangePhaseId phase,
                                                     const PhaseLimits& limits, Prng& rng);

}  // namespace vexa
