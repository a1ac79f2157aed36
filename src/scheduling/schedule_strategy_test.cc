/*
 * Checks a table of strategies against their exact display texts.
 */
#include "scheduling/schedule_strategy.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vexa {
namespace {

struct NameCase {
  ScheduleStrategy strategy;
  std::string_view name;
};

TEST(ScheduleStrategy, DisplayTexts) {
  const NameCase cases[] = {
      {ScheduleStrategy::FullDuplex, "full-duplex"},
      {ScheduleStrategy::MatchingWaves, "matching-waves"},
      {ScheduleStrategy::CriticalNeighborhood, "critical-neighborhood"},
      {ScheduleStrategy::Reused, "reused"},
  };
  // Comparing string views compares characters, not pointers, so a single changed letter fails
  // that row.
  for (const NameCase& c : cases) EXPECT_EQ(schedule_strategy_name(c.strategy), c.name);
}

}  // namespace
}  // namespace vexa
