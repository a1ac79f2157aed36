#pragma once
// Lower bounds on the horizon of every schedule of a phase, each following
// from rules the scheduler always obeys (docs/lower-bounds.md argues each).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "explore/bound_model.h"

namespace vexa {

/// The kinds of bound, in the order they are reported.
enum class BoundKind : uint8_t {
  /// The busiest endpoint's work, as vexa-tests reports it.
  Endpoint,
  /// The longest chain of dependent transfers.
  Chain,
  /// Per resource: the smallest head, every use's duration, the smallest tail.
  Resource,
  /// Per resource: the one-machine problem with heads and tails, exact over
  /// every order of small sets, preemptive beyond.
  Disjunctive,
  /// Per cycle of a permutation phase: the orders its memory conflicts allow.
  Cycle,
  /// Per set of transfers that pairwise never overlap (a clique of conflicts
  /// over every resource): the one-machine relaxation of their offsets.
  Clique,
  /// The optimum of a constraint model of the phase's offsets, or the largest
  /// horizon its search proved infeasible, plus one.
  Solver,
};

/// "endpoint", "chain", "resource", "disjunctive", "cycle", "clique", "solver".
std::string_view bound_kind_name(BoundKind kind);

/// The limit a bound reached, computed in a reduced form that is still a
/// valid bound, only a weaker one.
enum class BoundLimit : uint8_t { None, Sampled, NodeBudget, PairLimit, TimeLimit, TooLarge };

/// "none", "sampled", "node-budget", "pair-limit", "time-limit", "too-large".
[[nodiscard]] std::string_view bound_limit_name(BoundLimit limit);

/// One bound's value.
struct PhaseBound {
  BoundKind kind = BoundKind::Endpoint;
  uint32_t cycles = 0;
  /// The limit its computation reached, if any.
  BoundLimit limit = BoundLimit::None;
  bool operator==(const PhaseBound&) const = default;
};

/// True when `a` is the better bound to report: more cycles, then the earlier kind.
bool stronger_bound(const PhaseBound& a, const PhaseBound& b);

/// Every applicable bound, in kind order (the cycle bound only for
/// permutation phases), and the strongest.
struct PhaseBounds {
  std::vector<PhaseBound> bounds;
  PhaseBound best;
  /// The transfers by offset in the solver's best model solution (empty when
  /// it found none): an order worth placing, not a schedule.
  std::vector<size_t> solver_order;
};

/// Per transfer: the earliest offset its dependency chains allow, and the
/// least time from its offset to the horizon along its dependents.
struct DependencyReach {
  std::vector<int64_t> earliest;
  std::vector<int64_t> to_horizon;
};

/// The dependency reach of every transfer of `model`.
DependencyReach dependency_reach(const BoundModel& model);

/// Every bound of `model`. The exact searches share `node_budget` search nodes;
/// a set whose search would exceed it contributes only its relaxed bound, and
/// its bound says `NodeBudget`. For a phase whose resources hold more than
/// `conflict_pair_limit` pairs of uses, the clique bound looks only at the
/// conflicts of the resources within that many pairs and says `PairLimit`.
PhaseBounds phase_lower_bounds(const BoundModel& model, uint64_t node_budget = 20'000'000,
                               uint64_t conflict_pair_limit = 16'000'000);

}  // namespace vexa
