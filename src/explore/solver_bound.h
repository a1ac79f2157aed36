#pragma once
// A lower bound from a constraint model of the phase's offsets: every
// transfer's offset, the dependency edges, the resources as unary machines
// (with edge-finding) and every pair of uses of a resource ordered one way or
// the other. Every schedule of the phase is a solution of the model, so a
// horizon the model cannot reach is a horizon no schedule reaches.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "explore/bound_model.h"
#include "explore/lower_bounds.h"

namespace vexa {

/// When the model is built and how long its search may run.
struct SolverLimits {
  /// Phases with more transfers than this are too large.
  size_t max_transfers = 64;
  /// Phases with more ordered pairs (pairs of uses sharing a resource, one
  /// per pair of transfers where their offsets decide the order) are too large.
  size_t max_pairs = 2'000;
  /// Search nodes over every horizon tried; a search cut by it reports the
  /// largest horizon proven infeasible so far.
  uint64_t node_budget = 20'000;
  /// Propagator runs over every horizon tried, cutting the search as the node
  /// budget does.
  uint64_t propagation_budget = 1'000'000;
};

/// The solver bound and the model's best solution found.
struct SolverOutcome {
  PhaseBound bound{BoundKind::Solver, 0, BoundLimit::None};
  /// The transfers by offset in the best solution found (empty when none
  /// was): an order respecting the dependencies, worth placing, but no
  /// schedule, since the model knows nothing of encoding.
  std::vector<size_t> order;
};

/// The solver bound of `model` with the dependency reach `reach`: the model's
/// optimum when its searches finished, else one more than the largest horizon
/// proven infeasible (`BoundLimit::NodeBudget`); 0 with `BoundLimit::TooLarge`
/// when the phase exceeds `limits`. `known` is a horizon below which no
/// schedule lies, where the search starts; the result is proven by the model
/// alone, whatever `known` is.
[[nodiscard]] SolverOutcome solve_offsets(const BoundModel& model, const DependencyReach& reach,
                                          uint32_t known, const SolverLimits& limits = {});

/// The bound of `solve_offsets`.
[[nodiscard]] PhaseBound solver_bound(const BoundModel& model, const DependencyReach& reach,
                                      uint32_t known, const SolverLimits& limits = {});

}  // namespace vexa
