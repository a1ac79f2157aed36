#pragma once
// Matching-wave order: for a phase of point-to-point transfers, cuts the
// transfers into waves in which no tile sends twice and no tile receives twice,
// each wave a maximum matching of the ready transfers, and concatenates them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"

namespace vexa {

/// Layer of a sender tile that the breadth-first pass of a matching phase has
/// not reached (or that an augmenting search has given up on).
inline constexpr size_t kUnreachedLayer = std::numeric_limits<size_t>::max();

/// Proposes a whole order for a phase whose transfers all have exactly one
/// destination, wave by wave; ties inside every sort go to the transfer that
/// comes earlier in `reference_order`. Returns nothing when the phase is not
/// admitted (fewer than two transfers, a multicast, a transfer without an item
/// count, or a tile whose degree makes waves pointless) or when the remaining
/// transfers wait on each other. Changes none of its inputs.
[[nodiscard]] std::optional<std::vector<size_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> transfers, const SchedulingProblem& problem,
    std::span<const size_t> reference_order);

/// Searches an augmenting path from `sender` along the layers of the current
/// matching phase: walks the sender's ready list in order and takes the first
/// transfer whose destination tile is free, or is held by a sender one layer
/// deeper from which a path is found in turn. On success the transfer becomes
/// the sender's match and the sender the destination's; on failure the sender's
/// layer becomes `kUnreachedLayer` so that no later search of the phase tries it.
/// Recursion depth is bounded by the number of sender tiles.
[[nodiscard]] bool augment_ready_matching(uint16_t sender,
                                          std::span<const PendingTransfer> transfers,
                                          std::span<const std::vector<size_t>> ready,
                                          std::span<std::optional<size_t>> sender_match,
                                          std::span<std::optional<uint16_t>> receiver_match,
                                          std::span<size_t> layers);

}  // namespace vexa
