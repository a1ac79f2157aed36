/*
 * Maps each schedule origin to a string literal, so the returned view stays valid for the whole
 * program.
 */
#include "scheduling/schedule_strategy.h"

namespace vexa {

std::string_view schedule_strategy_name(ScheduleStrategy strategy) {
  switch (strategy) {
    case ScheduleStrategy::FullDuplex:
      return "full-duplex";
    case ScheduleStrategy::MatchingWaves:
      return "matching-waves";
    case ScheduleStrategy::CriticalNeighborhood:
      return "critical-neighborhood";
    case ScheduleStrategy::Reused:
      return "reused";
    case ScheduleStrategy::GivenOrder:
      return "order";
  }
  // Only a value outside the enumerators gets here.
  return {};
}

}  // namespace vexa
