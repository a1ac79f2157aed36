#pragma once
// The clique bound: sets of transfers that pairwise can never overlap in
// time, whatever resources make each pair conflict. A multicast holds its
// source's send channel and every destination's receive stream at once, so
// two multicasts conflict when they share any one of these tiles; sets of
// such pairwise conflicts reach far beyond the uses of any one resource.

#include <cstdint>
#include <vector>

#include "explore/bound_model.h"

namespace vexa {

/// One transfer's conflict with another: their offsets are ordered strictly
/// whatever the schedule, and when this transfer comes first the other's
/// offset is at least `delay` later.
struct Conflict {
  uint32_t other = 0;
  /// Positive; `kNeverFirst` when this transfer can never come first.
  uint32_t delay = 0;
  bool operator==(const Conflict&) const = default;
};

/// The delay of a transfer that must follow the other (a direct dependent).
inline constexpr uint32_t kNeverFirst = 0xFFFFFFFFu;

/// Per transfer, its conflicts in ascending order of the other transfer:
/// pairs sharing a resource whose delays are positive both ways (the largest
/// such delay over every resource they share), and direct dependency edges
/// (the predecessor's finish, the reverse never). Empty when more than
/// `pair_limit` pairs of uses would have to be looked at.
[[nodiscard]] std::vector<std::vector<Conflict>> conflict_graph(const BoundModel& model,
                                                                uint64_t pair_limit);

/// The largest bound over greedily grown cliques of `conflicts`: each member
/// as a job with its head, the least delay to any other member as its body
/// and the rest of its reach to the horizon as its tail, bounded by the
/// preemptive one-machine relaxation. `earliest` and `to_horizon` are the
/// dependency reach of every transfer.
[[nodiscard]] int64_t clique_bound(const BoundModel& model,
                                   const std::vector<std::vector<Conflict>>& conflicts,
                                   const std::vector<int64_t>& earliest,
                                   const std::vector<int64_t>& to_horizon);

}  // namespace vexa
