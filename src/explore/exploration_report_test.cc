#include "explore/exploration_report.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// A bound computed in a reduced form names its limit; the others read as before.
TEST(ExplorationReport, BoundLinesNameTheLimitABoundReached) {
  PhaseExploration e;
  e.phase = 7;
  e.bounds.bounds = {{BoundKind::Endpoint, 10},
                     {BoundKind::Disjunctive, 24, BoundLimit::NodeBudget},
                     {BoundKind::Clique, 30, BoundLimit::PairLimit}};
  EXPECT_EQ(bound_lines(e),
            "phase=7 bound=endpoint cycles=10\n"
            "phase=7 bound=disjunctive cycles=24 limit=node-budget\n"
            "phase=7 bound=clique cycles=30 limit=pair-limit\n");
}

}  // namespace
}  // namespace vexa
