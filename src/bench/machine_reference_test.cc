// The machine reference must do the same work on every run and every build:
// a comparison divides timings by it.

#include "bench/machine_reference.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// The digest pins the work: a change to the workload shows here, and two
// result files of workloads that differ must not be compared by it.
TEST(MachineReference, DoesTheSameWorkEveryTime) {
  const uint64_t first = run_machine_reference();
  EXPECT_EQ(run_machine_reference(), first);
  EXPECT_EQ(first, 17134538080741000670u);
}

}  // namespace
}  // namespace vexa
