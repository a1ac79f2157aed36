#pragma once
// The clique bound: sets of transfers that pairwise can never overlap in
// time, whatever resources make each pair conflict. A multicast holds its
// source's send channel and every destination's receive stream at once, so
// two multicasts conflict when they share any one of these tiles; sets of
// such pairwise conflicts reach far beyond the uses of any one resource.

#include <cstdint>
#include <vector>

#include "explore/bound_model.h"
#include "explore/lower_bounds.h"

namespace vexa {

/// One transfer's conflict with another: their offsets are ordered strictly
/// whatever the schedule, and when this transfer comes first the other's
/// offset is at least `delay` later; when the other comes first, this
/// transfer's offset is at least `back` later.
struct Conflict {
  uint32_t other = 0;
  /// Positive; `kNeverFirst` when this transfer can never come first.
  uint32_t delay = 0;
  /// Positive; `kNeverFirst` when the other can never come first.
  uint32_t back = 0;
  bool operator==(const Conflict&) const = default;
};

/// The delay of a transfer that must follow the other (a direct dependent).
inline constexpr uint32_t kNeverFirst = 0xFFFFFFFFu;

/// Per transfer, its conflicts, and whether resources were left out.
struct ConflictGraph {
  /// Per transfer, in ascending order of the other transfer.
  std::vector<std::vector<Conflict>> conflicts;
  /// `PairLimit` when some resources were left out to keep within the limit.
  BoundLimit limit = BoundLimit::None;
};

/// The conflicts of every pair of transfers: the offset differences that the
/// resources they share and a direct dependency edge rule out, merged around
/// 0 (`merged_distances`), when they order the pair strictly. When the
/// resources hold more than `pair_limit` pairs of uses, only the resources
/// that fit within it are looked at: send and receive channels first, then
/// memory elements, each kind by fewest uses first.
[[nodiscard]] ConflictGraph conflict_graph(const BoundModel& model, uint64_t pair_limit);

/// The largest bound over cliques of `conflicts`: each member a job with its
/// head, the least delay to any other member as its body and the rest of its
/// reach to the horizon as its tail, bounded by the preemptive one-machine
/// relaxation. The cliques are grown greedily from the busiest resources and
/// the longest transfers, then from random seeds in random orders, each
/// improved by dropping a few members and growing again; the same model
/// always gives the same cliques. `earliest` and `to_horizon` are the
/// dependency reach of every transfer.
[[nodiscard]] int64_t clique_bound(const BoundModel& model,
                                   const std::vector<std::vector<Conflict>>& conflicts,
                                   const std::vector<int64_t>& earliest,
                                   const std::vector<int64_t>& to_horizon);

}  // namespace vexa
