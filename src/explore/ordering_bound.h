#pragma once
// Two exact or relaxed answers to "how early can every item of a set be done
// when the items must come one after another": the smallest horizon over every
// order of a small set, and the preemptive one-machine relaxation of a large one.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace vexa {

/// No rule ties the pair: either may come first at any distance.
inline constexpr int64_t kUnconstrained = std::numeric_limits<int64_t>::min();
/// The pair can never come in this order.
inline constexpr int64_t kForbidden = std::numeric_limits<int64_t>::max();

/// A set of items, each placed at a coordinate c >= head, with the horizon at
/// least c + tail. In any schedule, sorting the items by coordinate gives an
/// order in which every earlier a and later b obey c_b >= c_a + delay(a, b)
/// unless that delay is `kUnconstrained`, and never put b first where
/// delay(b, a) is `kForbidden`.
struct OrderingProblem {
  std::vector<int64_t> heads;
  std::vector<int64_t> tails;
  /// Row-major n x n; the diagonal is unused.
  std::vector<int64_t> delays;

  /// An unconstrained problem of `n` items with heads and tails 0.
  explicit OrderingProblem(size_t n) : heads(n, 0), tails(n, 0), delays(n * n, kUnconstrained) {}
  size_t size() const { return heads.size(); }
  int64_t& delay(size_t a, size_t b) { return delays[a * heads.size() + b]; }
  int64_t delay(size_t a, size_t b) const { return delays[a * heads.size() + b]; }
};

/// The smallest max(c + tail) over every allowed order, each item placed as
/// early as its head and its earlier items allow; nothing when more than
/// `node_budget` search nodes would be needed (the budget is charged) or no
/// order is allowed.
[[nodiscard]] std::optional<int64_t> exact_ordering_bound(const OrderingProblem& problem,
                                                          uint64_t& node_budget);

/// One job on one machine: available from `head`, `body` cycles long, and the
/// horizon at least its completion + `tail`.
struct MachineJob {
  int64_t head = 0;
  int64_t body = 0;
  int64_t tail = 0;
};

/// min head + sum of bodies + min tail: the simplest bound of a machine.
[[nodiscard]] int64_t machine_sum_bound(std::span<const MachineJob> jobs);

/// The optimum of the preemptive relaxation (Jackson's preemptive schedule:
/// always run the available job with the largest tail), never above the best
/// non-preemptive horizon.
[[nodiscard]] int64_t preemptive_machine_bound(std::span<const MachineJob> jobs);

}  // namespace vexa
