/*
 * Names the traffic pattern of a phase by testing rules in a fixed order and returning the first
 * that fits. The problem is first converted to the scheduler's own transfers, so widths, pairing
 * and memory dependencies are judged as the scheduler sees them. Rules about widths, repeats and
 * dependencies come first; the count of multicasts then decides between the multicast and the
 * single-destination shapes. Reordering the rules changes the answer for phases that fit several.
 */
#include "explore/phase_shape.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "scheduling/pending_transfer.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/problem.h"
#include "scheduling/width_selection.h"
#include "support/try.h"

namespace vexa {
namespace {

// Whether at least `numerator / denominator` of `total` items are counted.
[[nodiscard]] bool at_least(size_t counted, size_t total, size_t numerator, size_t denominator) {
  // Multiplied out so that no division rounds. For a third of 4, one counted item gives 1 * 3 >= 4
  // * 1, which is false, and two give 6 >= 4, which is true.
  return counted * denominator >= total * numerator;
}

[[nodiscard]] size_t count_transfers(std::span<const PendingTransfer> transfers, auto&& predicate) {
  return static_cast<size_t>(std::count_if(transfers.begin(), transfers.end(), predicate));
}

[[nodiscard]] bool multicast(const PendingTransfer& t) { return t.destinations.size() >= 2; }

// One address on every destination, and the destinations one run of
// neighbouring tiles (wrapping past the last tile, stepping over the source).
[[nodiscard]] bool neighbour_run(const PendingTransfer& t, uint16_t tile_count) {
  // The destinations must be listed in run order. On 4 tiles, source 2 with destinations 3, 0, 1
  // is a run that wraps; source 1 with 0, 2 is one too, because the tile after 0 is the source and
  // is stepped over.
  for (size_t i = 1; i < t.destinations.size(); ++i) {
    const PendingDestination& before = t.destinations[i - 1];
    const PendingDestination& here = t.destinations[i];
    if (here.address != before.address) return false;
    uint16_t next = static_cast<uint16_t>((before.tile + 1) % tile_count);
    if (next == t.source) next = static_cast<uint16_t>((next + 1) % tile_count);
    if (here.tile != next) return false;
  }
  return true;
}

// The number of distinct tiles `tile_of` gives over the transfers.
[[nodiscard]] size_t distinct_tiles(std::span<const PendingTransfer> transfers, uint16_t tile_count,
                                    auto&& tile_of) {
  // Indexed by tile, so every tile must be below `tile_count`.
  std::vector<bool> seen(tile_count, false);
  size_t distinct = 0;
  for (const PendingTransfer& t : transfers) {
    const uint16_t tile = tile_of(t);
    if (seen[tile]) continue;
    seen[tile] = true;
    ++distinct;
  }
  return distinct;
}

// The shape of a phase whose every transfer has one destination.
[[nodiscard]] PhaseShape single_destination_shape(std::span<const PendingTransfer> transfers,
                                                  uint16_t tile_count) {
  const size_t senders =
      distinct_tiles(transfers, tile_count, [](const PendingTransfer& t) { return t.source; });
  const size_t receivers = distinct_tiles(
      transfers, tile_count, [](const PendingTransfer& t) { return t.destinations.front().tile; });
  // Adding `tile_count` first keeps the difference from going negative: from tile 3 to tile 0 on 4
  // tiles is (0 + 4 - 3) % 4 = 1.
  const auto distance = [&](const PendingTransfer& t) {
    return (t.destinations.front().tile + tile_count - t.source) % tile_count;
  };
  // Both counts equal the number of transfers exactly when no tile sends twice and none receives
  // twice.
  if (senders == transfers.size() && receivers == transfers.size()) {
    const bool shift = std::all_of(
        transfers.begin(), transfers.end(),
        [&](const PendingTransfer& t) { return distance(t) == distance(transfers.front()); });
    // One transfer trivially has the same distance as itself, so a shift needs at least two.
    return shift && transfers.size() >= 2 ? PhaseShape::Shift : PhaseShape::PointToPoint;
  }
  // Here some tile repeats as sender or receiver. Three senders to one receiver gather, one sender
  // to three receivers scatter, and equal counts such as two and two are mixed.
  if (receivers < senders) return PhaseShape::Gather;
  if (senders < receivers) return PhaseShape::Scatter;
  return PhaseShape::Mixed;
}

}  // namespace

std::string_view phase_shape_name(PhaseShape shape) {
  switch (shape) {
    case PhaseShape::PointToPoint:
      return "point-to-point";
    case PhaseShape::Shift:
      return "shift";
    case PhaseShape::Gather:
      return "gather";
    case PhaseShape::Scatter:
      return "scatter";
    case PhaseShape::Broadcast:
      return "broadcast";
    case PhaseShape::Multicast:
      return "multicast";
    case PhaseShape::Pairable:
      return "pairable";
    case PhaseShape::Paired:
      return "paired";
    case PhaseShape::Hazards:
      return "hazards";
    case PhaseShape::Repeat:
      return "repeat";
    case PhaseShape::Mixed:
      return "mixed";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new shape has no name.
  return "mixed";
}

LoweringResult<PhaseShape> phase_shape(uint16_t tile_count,
                                       const ExchangeScheduleProblem& problem) {
  VEXA_TRY(const PhaseTransfers phase,
           phase_transfers(tile_count, problem, TransferWidths::AsGiven));
  const std::span<const PendingTransfer> transfers = phase.transfers;
  const size_t total = transfers.size();
  // An empty phase must leave here: zero of zero transfers would otherwise count as all of them
  // and be called paired.
  if (total == 0) return PhaseShape::Mixed;

  if (count_transfers(transfers, [](const PendingTransfer& t) {
        return t.width == ExchangeItemWidth::Paired64;
      }) == total)
    return PhaseShape::Paired;
  // Pairable as width selection sees it: every transfer has a paired alternative.
  VEXA_TRY(const std::vector<std::optional<PendingTransfer>> alternatives,
           paired_transfer_alternatives(transfers, *phase.topology, tile_count));
  // One transfer without an alternative is enough to rule this shape out.
  if (std::all_of(alternatives.begin(), alternatives.end(),
                  [](const std::optional<PendingTransfer>& a) { return a.has_value(); }))
    return PhaseShape::Pairable;
  if (at_least(
          count_transfers(transfers,
                          [](const PendingTransfer& t) { return t.source_addresses.size() >= 2; }),
          total, 1, 2))
    return PhaseShape::Repeat;
  // Transfers with at least one predecessor are counted, not the dependencies: a transfer that
  // waits for five others counts once.
  const SchedulingProblem dependencies(transfers, tile_count);
  const size_t waiting = static_cast<size_t>(
      std::count_if(dependencies.predecessors.begin(), dependencies.predecessors.end(),
                    [](const DependencyList& before) { return !before.empty(); }));
  if (at_least(waiting, total, 1, 3)) return PhaseShape::Hazards;

  const size_t multicasts = count_transfers(transfers, multicast);
  // From here on only destination counts matter. A single transfer whose destinations are not a
  // neighbour run turns the whole phase from broadcast to multicast.
  if (multicasts == total) {
    const bool runs =
        std::all_of(transfers.begin(), transfers.end(),
                    [&](const PendingTransfer& t) { return neighbour_run(t, tile_count); });
    return runs ? PhaseShape::Broadcast : PhaseShape::Multicast;
  }
  // Single-destination rules read only the first destination, so they apply only when no transfer
  // has more.
  if (multicasts == 0) return single_destination_shape(transfers, tile_count);
  return PhaseShape::Mixed;
}

}  // namespace vexa
