#pragma once
// The exact answer for a small phase: a branch-and-bound over the
// dependency-respecting transfer orders. A node is an order's prefix placed
// exactly as `materialize_schedule_order` places it; its bound comes from the
// prefix's horizon and from the transfers still to place, with the prefix's
// tiles as their heads. When the search ends within its budget, no order of
// the phase has a shorter schedule than the one it returns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "explore/bound_model.h"
#include "scheduling/prepared_phase.h"

namespace vexa {

/// The most transfers a phase may have for the exact search.
inline constexpr size_t kExactMaxTransfers = 64;

/// Placements the exact search makes for a phase limited by evaluations
/// before it gives up.
inline constexpr uint64_t kExactNodeBudget = 50'000'000;

/// Placements per search evaluation, for a run limited by evaluations, and
/// the fewest such a run gets.
inline constexpr uint64_t kExactNodesPerEvaluation = 64;
inline constexpr uint64_t kExactLeastNodes = 200'000;

/// How far the exact search may go.
struct ExactBudget {
  /// Placements it may make (deterministic); past them it gives no answer.
  uint64_t nodes = kExactNodeBudget;
  /// Threads. With more than one, which of several shortest orders is
  /// returned, and whether the budget suffices, depend on timing: for runs
  /// limited by time only.
  size_t jobs = 1;
  /// A wall-clock end, for runs limited by time (not deterministic).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// Set from elsewhere (a signal handler) to end the search with no answer;
  /// never when null. Not owned.
  const std::atomic<bool>* interrupt = nullptr;
};

/// What the exact search found against the order it was given.
enum class ExactFinding : uint8_t {
  /// No order is shorter than the given one, which is returned.
  IncumbentOptimal,
  /// An order shorter than the given one, and no order shorter than it.
  Improved,
};

/// A shortest order of a phase.
struct ExactResult {
  /// Indices into the phase's transfers.
  std::vector<size_t> order;
  uint32_t horizon = 0;
  /// Placements made.
  uint64_t nodes = 0;
  ExactFinding finding = ExactFinding::IncumbentOptimal;
};

/// A shortest order of `phase`'s transfers, whose bound model is `model`,
/// starting from `incumbent` (a topological order with horizon
/// `incumbent_horizon`; empty for none): none when the phase has more than
/// `kExactMaxTransfers` transfers or the budget ends first. Orders are placed
/// as `evaluate_order` places them. Only orders strictly shorter than the
/// best so far are looked for, so an incumbent that is optimal is returned.
[[nodiscard]] std::optional<ExactResult> solve_exactly(const PreparedPhase& phase,
                                                       const BoundModel& model,
                                                       std::span<const size_t> incumbent,
                                                       uint32_t incumbent_horizon,
                                                       const ExactBudget& budget);

}  // namespace vexa
