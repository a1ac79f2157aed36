#pragma once
// The offset differences two transfers can never have. Every resource both
// use, and a dependency edge between them, rules out a range of
// offset(b) - offset(a); the ranges of all of them together, merged around 0,
// order the pair's offsets strictly by more than any one of them alone.

#include <cstdint>
#include <optional>
#include <span>

#include "explore/bound_model.h"

namespace vexa {

/// Offset differences offset(b) - offset(a) in [lo, hi] are ruled out; the
/// ends may be the smallest or largest int64_t for a range open to that side.
struct ForbiddenRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const ForbiddenRange&) const = default;
};

/// The range two uses `a` and `b` of one resource rule out: they never
/// overlap, so b's use starts after a's ends or a's starts after b's ends.
/// None when the uses are too short to rule out any whole cycle.
[[nodiscard]] std::optional<ForbiddenRange> forbidden_by_uses(ResourceKind kind,
                                                              const ResourceUse& a,
                                                              const ResourceUse& b);

/// The range a dependency of b on a rules out: b's offset is at least a's
/// offset plus a's finish.
[[nodiscard]] ForbiddenRange forbidden_by_dependency(uint32_t finish);

/// The same range seen from the other transfer: offset(a) - offset(b).
[[nodiscard]] ForbiddenRange mirrored(const ForbiddenRange& range);

/// What orders a pair of transfers a, b: offset(b) >= offset(a) + forward
/// when a comes first, offset(a) >= offset(b) + backward when b does;
/// `kUnconstrained` when nothing orders the pair (equal offsets are
/// allowed), `kForbidden` for an order that can never be.
struct PairDistances {
  int64_t forward;
  int64_t backward;
  bool operator==(const PairDistances&) const = default;
};

/// The distances of the merged `ranges` (sorted in place): the run of
/// overlapping or touching ranges that holds 0 rules out every difference
/// between its ends, so the first transfer is followed by the other no
/// earlier than one past it. Ranges beyond a gap are left out: with them the
/// earliest offset would no longer grow with the others' offsets.
[[nodiscard]] PairDistances merged_distances(std::span<ForbiddenRange> ranges);

}  // namespace vexa
