#pragma once
// Whole transfer orders built by simple priority rules, as different starting
// points for the order search than the production greedy's: each sorts the
// transfers by one key and keeps dependencies by taking, among the ready
// transfers, the one the key puts first.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "scheduling/problem.h"

namespace vexa {

/// The rules, in the order the search's threads take them.
enum class PriorityRule : uint8_t {
  /// The longest chain of work still to come after the transfer, its own included.
  RemainingWorkFirst,
  /// The most destinations, then the most work.
  MostDestinationsFirst,
  /// The most work times tiles held (source, partner, destinations).
  LargestAreaFirst,
  /// The largest total work of the tiles the transfer uses.
  BusiestTilesFirst,
};

/// Every rule, in enum order.
inline constexpr PriorityRule kPriorityRules[] = {
    PriorityRule::RemainingWorkFirst, PriorityRule::MostDestinationsFirst,
    PriorityRule::LargestAreaFirst, PriorityRule::BusiestTilesFirst};

/// "remaining-work", "most-destinations", "largest-area", "busiest-tiles".
std::string_view priority_rule_name(PriorityRule rule);

/// A topological order of `problem`'s transfers: among the ready transfers,
/// always the one `rule` ranks first, ties to the smaller index.
[[nodiscard]] std::vector<size_t> priority_order(const SchedulingProblem& problem,
                                                 PriorityRule rule);

}  // namespace vexa
