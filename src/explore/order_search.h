#pragma once
// A parallel search for shorter schedules over dependency-respecting transfer
// orders. Every candidate is placed by `materialize_shorter_order`, so
// it obeys every rule the scheduler obeys. Threads run fixed evaluation counts
// between fixed exchange points, so a run limited by evaluations gives the
// same best order for the same seed and thread count every time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scheduling/prepared_phase.h"
#include "scheduling/problem.h"
#include "scheduling/transfer_placement.h"

namespace vexa {

/// How long the search runs and with how many threads.
struct SearchLimits {
  /// Threads; at least 1.
  size_t jobs = 1;
  uint64_t seed = 1;
  /// Total evaluations, split over the threads (deterministic).
  std::optional<uint64_t> evaluations;
  /// Wall-clock limit (not deterministic); used when `evaluations` is unset.
  std::chrono::milliseconds time{10'000};
  /// The search ends once the best horizon is at most this.
  uint32_t target = 0;
  /// Set from elsewhere (a signal handler) to end the search at its next
  /// check, between two evaluations; never when null. Not owned.
  const std::atomic<bool>* interrupt = nullptr;
};

/// Why a search ended.
enum class SearchEnd {
  /// Its budget was used up or the target reached.
  Finished,
  /// `SearchLimits::interrupt` was set first; the outcome is the best order
  /// found until then.
  Interrupted,
};

/// A snapshot of the search at an exchange point.
struct SearchProgress {
  uint32_t best_horizon = 0;
  /// The target: the phase's best lower bound.
  uint32_t target = 0;
  uint64_t evaluations = 0;
  double seconds = 0;
};

/// The best order found; the start order when nothing shorter was found.
struct SearchOutcome {
  std::vector<size_t> order;
  uint32_t horizon = 0;
  /// Candidate orders tried: placed, abandoned, or repaired back into the current one.
  uint64_t evaluations = 0;
  /// Seconds from the start of the search to the best order (0 when the start order stayed best).
  double seconds_to_best = 0;
  SearchEnd end = SearchEnd::Finished;
  /// The start rule or move that produced the best order ("production" when
  /// the start order stayed best).
  std::string found_by = "production";
};

/// A found order, ranked by `better_found`.
struct FoundOrder {
  uint32_t horizon = 0;
  /// Exchange point at which it was published (0 for the start order).
  uint64_t epoch = 0;
  /// The thread that found it.
  size_t thread = 0;
};

/// True when `a` ranks before `b`: the shorter horizon, then the earlier
/// exchange point, then the smaller thread index.
bool better_found(const FoundOrder& a, const FoundOrder& b);

/// The critical transfers of a schedule: from the transfer that finishes last,
/// back through the transfer that held its bottleneck tile or, without one,
/// its latest-finishing dependency.
std::vector<size_t> critical_transfers(
    const SchedulingProblem& problem, std::span<const std::optional<TransferPlacement>> placements);

/// The horizon of `order`, or nothing when it reaches `limit` or cannot be
/// placed (an order whose programs break instruction alignment is placed
/// again with alignment checked while placing, as the pipeline does).
std::optional<uint32_t> evaluate_order(const PreparedPhase& phase, std::span<const size_t> order,
                                       uint32_t limit,
                                       std::vector<std::optional<TransferPlacement>>* placements);

/// Searches from `start` (a topological order with horizon `start_horizon`).
/// `progress` is called at exchange points from one thread at a time. An
/// exception thrown on any thread (running out of memory, or by `progress`)
/// stops every thread at its next exchange point and is rethrown here once
/// all are joined.
SearchOutcome search_orders(const PreparedPhase& phase, std::span<const size_t> start,
                            uint32_t start_horizon, const SearchLimits& limits,
                            const std::function<void(const SearchProgress&)>& progress);

}  // namespace vexa
