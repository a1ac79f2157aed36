/*
 * Turns the delays between two transfers into closed ranges of impossible offset differences, then
 * reads from the run covering 0 how far apart the two must be in either order. Ranges from uses
 * and from dependencies have to reach merged_distances in one call, since ranges join only there.
 */
#include "explore/forbidden_offsets.h"

#include <algorithm>
#include <limits>

#include "explore/ordering_bound.h"

namespace vexa {
namespace {

constexpr int64_t kBelowAll = std::numeric_limits<int64_t>::min();
constexpr int64_t kAboveAll = std::numeric_limits<int64_t>::max();

}  // namespace

std::optional<ForbiddenRange> forbidden_by_uses(ResourceKind kind, const ResourceUse& a,
                                                const ResourceUse& b) {
  // a first: offset(b) >= offset(a) + forward; b first: offset(a) >= offset(b) + backward.
  const int64_t forward = use_delay(kind, a, b);
  const int64_t backward = use_delay(kind, b, a);
  if (forward + backward < 2) return std::nullopt;
  // With forward 10 and backward 2, differences -1 to 9 are out; a delay sum of 1 would make lo
  // exceed hi.
  return ForbiddenRange{1 - backward, forward - 1};
}

ForbiddenRange forbidden_by_dependency(uint32_t finish) { return {kBelowAll, int64_t{finish} - 1}; }

ForbiddenRange mirrored(const ForbiddenRange& range) {
  const auto negate = [](int64_t v) {
    // Negating the smallest int64_t would overflow, so open ends swap instead.
    if (v == kBelowAll) return kAboveAll;
    if (v == kAboveAll) return kBelowAll;
    return -v;
  };
  return {negate(range.hi), negate(range.lo)};
}

PairDistances merged_distances(std::span<ForbiddenRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ForbiddenRange& x, const ForbiddenRange& y) { return x.lo < y.lo; });
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].lo > 0) break;
    // A run of ranges each starting at most one past the run's end so far.
    int64_t hi = ranges[i].hi;
    size_t j = i + 1;
    // Testing for kAboveAll first keeps hi + 1 from overflowing.
    for (; j < ranges.size() && (hi == kAboveAll || ranges[j].lo <= hi + 1); ++j)
      hi = std::max(hi, ranges[j].hi);
    if (hi < 0) {
      i = j - 1;
      continue;
    }
    const int64_t lo = ranges[i].lo;
    return {hi == kAboveAll ? kForbidden : hi + 1, lo == kBelowAll ? kForbidden : 1 - lo};
  }
  return {kUnconstrained, kUnconstrained};
}

}  // namespace vexa
