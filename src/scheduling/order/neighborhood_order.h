#pragma once
// Critical-neighbourhood repair order: marks the critical path of the current
// schedule, widens it to a neighbourhood on every tile it touches, and rebuilds
// the whole order by list scheduling over a per-tile timing model that keeps
// close to the current order at the grain of buckets.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"
#include "scheduling/transfer_placement.h"

namespace vexa {

/// Priority of a ready transfer in the repair; the greater record is the
/// better choice.
struct RepairReady {
  /// Position in the current order divided by the bucket width,
  /// floor(sqrt(n)).
  size_t bucket = 0;
  /// Earliest start in the timing model.
  uint32_t start = 0;
  /// Destinations whose address is the next receive address of their tile.
  size_t continuations = 0;
  /// The transfer belongs to the neighbourhood.
  bool selected = false;
  /// Remaining endpoint work of the transfer's tiles, with repeats.
  uint64_t pressure = 0;
  /// Position in the current order.
  size_t position = 0;
  size_t transfer = 0;

  bool operator==(const RepairReady&) const = default;
  /// Smaller bucket, then smaller start, larger continuations, selected over
  /// not, larger pressure, smaller position, smaller transfer index is greater.
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b);
};

/// Timing model of one tile while the repair lists transfers.
struct RepairTileState {
  uint32_t send_free = 0;
  uint32_t receive_free = 0;
  /// The address right after the last receive on the tile; none at first, or
  /// when that address would leave 32 bits.
  std::optional<uint32_t> next_receive_address;
  /// Endpoint work of the transfers not yet listed that touch the tile.
  uint64_t remaining_work = 0;
};

/// What `repair_ready` and `RepairGroup::best` read.
struct RepairContext {
  std::span<const PendingTransfer> transfers;
  std::span<const RepairTileState> tiles;
  /// Position of every transfer in the current order.
  std::span<const size_t> positions;
  /// Bucket width, floor(sqrt(n)); at least 1.
  size_t bucket_width = 1;
  /// Neighbourhood flag of every transfer.
  std::span<const uint8_t> selected;
  /// Set for a transfer that is ready and not yet listed: exactly the members
  /// of the ready sets of the groups.
  std::span<const uint8_t> in_ready;
};

/// One destination of a group member, in a group's index of destinations.
struct RepairDestination {
  uint16_t tile = 0;
  uint32_t address = 0;
  size_t transfer = 0;
  auto operator<=>(const RepairDestination&) const = default;
};

/// The transfers that share one endpoint signature (source, partner, sorted
/// destination tiles).
struct RepairGroup {
  /// Ready set: the stored records (start, continuations and pressure 0) of
  /// the group's ready, unlisted transfers, as a max-heap. Leaving the set
  /// clears the transfer's `in_ready` flag; a record whose flag is clear is
  /// dropped as soon as it reaches the top, so the top is always a member.
  std::vector<RepairReady> ready;
  /// Every destination of every member, ascending by tile, address and
  /// transfer: the members under one (tile, address) are a run in index
  /// order. A view of one array shared by all groups.
  std::span<const RepairDestination> by_destination;
  /// Raised each time the group is touched; queue entries of older versions
  /// are stale.
  size_t version = 0;

  /// The group's candidate: the full record of its greatest ready member, or
  /// of a member of the same bucket that continues a receive address on one of
  /// the first member's destination tiles when that record is not smaller.
  [[nodiscard]] std::optional<RepairReady> best(const RepairContext& context) const;
};

/// Adds a stored record to the group's ready set; its flag must already be set.
void repair_ready_insert(RepairGroup& group, const RepairReady& stored);

/// Drops records of transfers whose `in_ready` flag is clear from the top of
/// the group's ready set; called after a member's flag was cleared.
void repair_ready_prune(RepairGroup& group, std::span<const uint8_t> in_ready);

/// The record of `transfer` stored in a ready set: its bucket, selection,
/// position and index, zeros elsewhere.
[[nodiscard]] RepairReady repair_stored(size_t transfer, const RepairContext& context);

/// The full record of `transfer` under the current timing state.
[[nodiscard]] RepairReady repair_ready(size_t transfer, const RepairContext& context);

/// Group index of every transfer by endpoint signature; groups are numbered in
/// order of first appearance in index order.
[[nodiscard]] std::vector<size_t> repair_group_indices(std::span<const PendingTransfer> transfers);

/// Flags of the critical path: the placed transfer with the largest finish
/// (the larger index on a tie), then its critical predecessors back to one
/// without a predecessor or placement, or one already marked.
[[nodiscard]] std::vector<uint8_t> critical_path(
    std::span<const std::optional<TransferPlacement>> placements);

/// Flags of the neighbourhood: the critical transfers, and on every tile the
/// floor(sqrt(m)) transfers on either side of a critical one in the tile's
/// list of m transfers in `order`.
[[nodiscard]] std::vector<uint8_t> critical_neighborhood(std::span<const PendingTransfer> transfers,
                                                         uint16_t tile_count,
                                                         std::span<const size_t> order,
                                                         std::span<const uint8_t> critical);

/// Proposes a whole order rebuilt around the critical path of the schedule
/// given by `order` and `placements` (one per transfer). Returns a copy of
/// `order` when it gives up: a neighbourhood of fewer than two transfers, a
/// start plus work beyond 32 bits, a transfer whose byte count does not fit 32
/// bits, or transfers left unlisted. Changes none of its inputs.
[[nodiscard]] std::vector<size_t> critical_neighborhood_order(
    std::span<const PendingTransfer> transfers, const SchedulingProblem& problem,
    std::span<const size_t> order, std::span<const std::optional<TransferPlacement>> placements);

}  // namespace vexa
