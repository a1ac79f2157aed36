/*
 * Checks the choice between a sequential and a second-core retry at the edges of its limits, and
 * the counter of phases in flight. The CPU count is passed in explicitly, so the outcome does not
 * depend on the machine that runs the test.
 */
#include "scheduling/retry_start.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/capturing_event_sink.h"

namespace vexa {
namespace {

// `transfers` transfers of `destinations` destinations each; nothing else of
// them matters to the decision.
std::vector<PendingTransfer> phase_of(size_t transfers, size_t destinations) {
  std::vector<PendingTransfer> out(transfers);
  for (PendingTransfer& t : out) t.destinations.resize(destinations);
  return out;
}

TEST(RetryStart, StartsAheadOnlyForMidSizedPhasesWithCoresToSpare) {
  struct Case {
    const char* name;
    size_t transfers;
    size_t destinations;
    unsigned cpus;
    unsigned in_flight;
    RetryStart expected;
  };
  constexpr RetryStart kAhead = RetryStart::SecondCore;
  constexpr RetryStart kAfter = RetryStart::Sequential;
  // 3000 transfers of 50 destinations make 150000 receives, which equals the limit and still
  // passes; 51 make 153000. With fifteen CPUs, 15 / 2 is 7, so seven phases fit and eight do not.
  const std::vector<Case> cases = {
      {"the fewest transfers on two CPUs", 3000, 1, 2, 1, kAhead},
      {"one transfer fewer", 2999, 1, 15, 1, kAfter},
      {"receives at the limit", 3000, 50, 15, 1, kAhead},
      {"receives past the limit", 3000, 51, 15, 1, kAfter},
      {"one CPU", 3000, 1, 1, 1, kAfter},
      {"seven phases on fifteen CPUs", 3000, 1, 15, 7, kAhead},
      {"eight phases on fifteen CPUs", 3000, 1, 15, 8, kAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_start(phase_of(c.transfers, c.destinations), c.cpus, c.in_flight), c.expected);
  }
  // Events of two runs at once would interleave.
  const CapturingEventSink sink;
  // Without a sink these inputs would give `SecondCore`, so the sink alone decides.
  EXPECT_EQ(retry_start(phase_of(3000, 1), 15, 1), kAfter);
}

TEST(RetryStart, APhaseCountsWhileItIsScheduled) {
  // The counter is process-wide, so the checks are relative to its starting value.
  const unsigned before = PhaseInFlight::count();
  {
    const PhaseInFlight one;
    EXPECT_EQ(PhaseInFlight::count(), before + 1);
    {
      const PhaseInFlight two;
      EXPECT_EQ(PhaseInFlight::count(), before + 2);
    }
    EXPECT_EQ(PhaseInFlight::count(), before + 1);
  }
  EXPECT_EQ(PhaseInFlight::count(), before);
}

}  // namespace
}  // namespace vexa
