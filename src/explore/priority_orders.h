#pragma once
// Whole transfer orders built by list scheduling with other rules than the
// production greedy's, as further starting points for the order search. The
// greedy always places the transfer that can start first; a transfer that
// needs many tiles at once can start only when the last of them is free, so
// it is put off again and again and ends up last, after every tile has moved
// on. These rules place, among the transfers that can start within a slack of
// the earliest, the one with the largest key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"

namespace vexa {

/// What ranks the transfers that can start within the slack.
enum class PriorityKey : uint8_t {
  /// Work times tiles held (source, partner, destinations).
  LargestArea,
  /// The longest chain of work still to come, the transfer's own included.
  RemainingWork,
};

/// One list-scheduling rule.
struct PriorityRule {
  PriorityKey key = PriorityKey::LargestArea;
  /// The slack, in percent of the phase's mean transfer work (in cycles).
  uint32_t slack_percent = 100;
  /// Each key is scaled by a factor drawn from [1, 1 + noise_percent / 100)
  /// with `noise_seed`, so that one rule gives many orders; 0 for none.
  uint32_t noise_percent = 0;
  uint64_t noise_seed = 0;
};

/// The rules the search's threads start from, in turn.
inline constexpr PriorityRule kPriorityRules[] = {
    {PriorityKey::LargestArea, 10},  {PriorityKey::LargestArea, 50},
    {PriorityKey::LargestArea, 200}, {PriorityKey::RemainingWork, 50},
    {PriorityKey::LargestArea, 30},  {PriorityKey::LargestArea, 100},
    {PriorityKey::LargestArea, 300}, {PriorityKey::RemainingWork, 200},
};

/// The order in which list scheduling under `rule` places the transfers
/// (a topological order); none when a placement fails.
[[nodiscard]] std::optional<std::vector<size_t>> priority_order(const PhaseInputs& phase,
                                                                PriorityRule rule);

}  // namespace vexa
