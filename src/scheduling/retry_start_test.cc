/*
 * Checks by table when a retry starts ahead. A row gives the phase's size, the CPUs of the process
 * and the number of phases sharing them; the share is computed by `cpus_per_phase`, so the first
 * test covers division and decision together while the second pins the division alone. Rows sit on
 * both sides of each limit.
 */
#include "scheduling/retry_start.h"

#include <vector>

#include <gtest/gtest.h>

#include "scheduling/scheduling_options.h"

namespace vexa {
namespace {

// `transfers` transfers of `destinations` destinations each; nothing else of
// them matters to the decision.
std::vector<PendingTransfer> phase_of(size_t transfers, size_t destinations) {
  // Value-initialized transfers with resized destination lists are enough, since the decision
  // reads only the two list sizes.
  std::vector<PendingTransfer> out(transfers);
  for (PendingTransfer& t : out) t.destinations.resize(destinations);
  return out;
}

TEST(RetryStart, StartsAheadOnlyForMidSizedPhasesWithCoresToSpare) {
  struct Case {
    const char* name;
    size_t transfers;
    size_t destinations;
    unsigned cpus;  // of the process
    size_t phases;  // scheduled at once, each granted its share
    EventListener events;
    RetryStart expected;
  };
  constexpr RetryStart kAhead = RetryStart::SecondCore;
  constexpr RetryStart kAfter = RetryStart::Sequential;
  constexpr EventListener kNone = EventListener::Absent;
  // Receives are the product of both sizes: 3000 * 50 = 150000 meets the limit and 3000 * 51 =
  // 153000 exceeds it.
  const std::vector<Case> cases = {
      {"the fewest transfers on two CPUs", 3000, 1, 2, 1, kNone, kAhead},
      {"one transfer fewer", 2999, 1, 15, 1, kNone, kAfter},
      {"receives at the limit", 3000, 50, 15, 1, kNone, kAhead},
      {"receives past the limit", 3000, 51, 15, 1, kNone, kAfter},
      {"one CPU", 3000, 1, 1, 1, kNone, kAfter},
      {"no CPU to grant", 3000, 1, 0, 1, kNone, kAfter},
      {"seven phases on fifteen CPUs", 3000, 1, 15, 7, kNone, kAhead},
      {"eight phases on fifteen CPUs", 3000, 1, 15, 8, kNone, kAfter},
      {"more phases than CPUs", 3000, 1, 4, 5, kNone, kAfter},
      // Events of two runs at once would interleave.
      {"a sink listening", 3000, 1, 15, 1, EventListener::Present, kAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulingOptions options{.cpus = cpus_per_phase(c.cpus, c.phases), .events = c.events};
    EXPECT_EQ(retry_start(phase_of(c.transfers, c.destinations), options), c.expected);
  }
}

TEST(RetryStart, EachPhaseScheduledAtOnceIsGrantedAnEqualShare) {
  struct Case {
    unsigned cpus;
    size_t phases;
    unsigned share;
  };
  // Shares round down, so 15 CPUs over 8 phases give 1 and 2 over 3 give 0; zero phases get all 6.
  const std::vector<Case> cases = {
      {15, 1, 15}, {15, 2, 7}, {15, 7, 2}, {15, 8, 1}, {4, 2, 2}, {3, 2, 1}, {2, 3, 0}, {6, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.phases) + " phases");
    EXPECT_EQ(cpus_per_phase(c.cpus, c.phases), c.share);
  }
}

TEST(RetryStart, TheDefaultOptionsKeepEveryRetryOnTheCallingThread) {
  // The size is within both limits, so the outcome rests on the default options.
  EXPECT_EQ(retry_start(phase_of(3000, 1), SchedulingOptions{}), RetryStart::Sequential);
}

}  // namespace
}  // namespace vexa
