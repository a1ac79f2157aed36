#pragma once
// What produced a phase's best schedule: the greedy schedule kept, one of the
// improvement search's proposals, a replayed recipe, or an order given from
// outside.

#include <cstdint>
#include <string_view>

namespace vexa {

/// The origin of a phase's best schedule.
enum class ScheduleStrategy : uint8_t {
  /// The greedy list schedule, which no proposal shortened.
  FullDuplex,
  /// The point-to-point matching-wave order.
  MatchingWaves,
  /// One or more critical-neighbourhood repairs.
  CriticalNeighborhood,
  /// A recipe of an earlier full optimization, replayed.
  Reused,
  /// An order given from outside (a searched order drawn or checked).
  GivenOrder,
};

/// The display text of `strategy`, as reports and timelines print it.
[[nodiscard]] std::string_view schedule_strategy_name(ScheduleStrategy strategy);

}  // namespace vexa
