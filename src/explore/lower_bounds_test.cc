#include "explore/lower_bounds.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore/bound_model.h"
#include "explore/bound_model_fixtures.h"
#include "explore/clique_bound.h"
#include "explore/ordering_bound.h"

namespace vexa {

// Bounds print by name in failures.
void PrintTo(const PhaseBound& b, std::ostream* out) {
  *out << bound_kind_name(b.kind) << ' ' << b.cycles << ' ' << bound_limit_name(b.limit);
}

namespace {

using fixtures::link;
using fixtures::memory_cycle;
using fixtures::multicast_triangle;
using fixtures::use;

// ---- One machine ---------------------------------------------------------------

struct MachineCase {
  const char* name;
  std::vector<MachineJob> jobs;
  int64_t sum;
  int64_t preemptive;
  int64_t exact;
};

// The exact value orders the jobs non-preemptively: an OrderingProblem whose
// coordinate is the job's start and whose delay is the earlier job's body.
int64_t exact_machine(const std::vector<MachineJob>& jobs) {
  OrderingProblem p(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    p.heads[i] = jobs[i].head;
    p.tails[i] = jobs[i].body + jobs[i].tail;
    for (size_t j = 0; j < jobs.size(); ++j)
      if (i != j) p.delay(i, j) = jobs[i].body;
  }
  uint64_t budget = 1'000'000;
  return exact_ordering_bound(p, budget).value();
}

TEST(MachineBounds, HandWorkedJobs) {
  const std::vector<MachineCase> cases = {
      // One job: head + body + tail everywhere.
      {"single", {{3, 10, 4}}, 17, 17, 17},
      // Back to back from 0: 0 + 10 + 10 + 4.
      {"equal", {{0, 10, 4}, {0, 10, 4}}, 24, 24, 24},
      // Sum: 0 + 12 + 15. Preemptive: A 0-2, B 2-4 (24), A 4-12 (27).
      // Orders: A,B ends 10+15, 12+20 = 32; B,A: B 2-4 (24), A 4-14 (29) -> 29.
      {"waiting", {{0, 10, 15}, {2, 2, 20}}, 27, 27, 29},
      // Sum: 0 + 20 + 0 = 20. Preemptive: A 0-1, B 1-11 (31), A 11-20 -> 31.
      // Orders: A,B 0-10, 10-20 -> 40; B,A 1-11 (31), 11-21 (21) -> 31.
      {"preempted", {{0, 10, 0}, {1, 10, 20}}, 20, 31, 31},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine_sum_bound(c.jobs), c.sum);
    EXPECT_EQ(preemptive_machine_bound(c.jobs), c.preemptive);
    EXPECT_EQ(exact_machine(c.jobs), c.exact);
  }
}

TEST(OrderingBound, ForbiddenOrdersAndTheBudget) {
  // Two items 5 apart either way; b may not come first.
  OrderingProblem p(2);
  p.tails = {5, 5};
  p.delay(0, 1) = 5;
  p.delay(1, 0) = kForbidden;
  uint64_t budget = 100;
  EXPECT_EQ(exact_ordering_bound(p, budget), 10);
  EXPECT_LT(budget, 100u);
  // Both orders forbidden: no order is allowed.
  p.delay(0, 1) = kForbidden;
  EXPECT_EQ(exact_ordering_bound(p, budget), std::nullopt);
  // An exhausted budget gives nothing rather than a guess.
  uint64_t none = 0;
  p.delay(0, 1) = 5;
  EXPECT_EQ(exact_ordering_bound(p, none), std::nullopt);
}

// ---- Phases ----------------------------------------------------------------------

// A transfer of `words` cycles whose payload and receive both run from its
// offset; its tiles are given by the resources of the case.
TransferTiming flat(uint32_t words, uint16_t destination) {
  return {0, words, words, {{destination, 0, words, words}}, words, words};
}

struct PhaseCase {
  const char* name;
  BoundModel model;
  std::vector<PhaseBound> bounds;
  PhaseBound best;
};

// Tile 0 sends A (10 cycles, then a 15-cycle dependent) and B (2 cycles, after
// a 2-cycle transfer, then a 20-cycle dependent).
BoundModel shared_sender() {
  BoundModel m;
  // 0: A, 1: before B, 2: B, 3: after A, 4: after B.
  m.timings = {flat(10, 1), flat(2, 2), flat(2, 3), flat(15, 4), flat(20, 5)};
  m.sources = {0, 6, 0, 7, 8};
  link(m, {{}, {}, {1}, {0}, {2}});
  m.resources = {{ResourceKind::SendChannel, 0, {use(0, 10), use(2, 2)}}};
  m.endpoint = 12;
  return m;
}

// A (10 cycles) and B (4) send from tile 0 and receive on tile 3, A from
// cycle 10 to 20, B from 0 to 5. The send channel alone rules out B's offset
// from 3 before A's to 9 after it; the receive stream, from 6 to 19 after.
BoundModel merged_ranges() {
  BoundModel m;
  m.timings = {{0, 10, 10, {{3, 10, 20, 20}}, 20, 20}, {0, 4, 4, {{3, 0, 5, 5}}, 5, 5}};
  m.sources = {0, 0};
  link(m, {{}, {}});
  m.resources = {{ResourceKind::SendChannel, 0, {use(0, 10), use(1, 4)}},
                 {ResourceKind::ReceiveChannel,
                  3,
                  {{0, UseRole::Receive, 10, 20, 20}, {1, UseRole::Receive, 0, 5, 5}}}};
  m.endpoint = 10;
  return m;
}

// P sends from tile 0 paired through tile 1, which X sends from: P holds
// tile 1 from its offset to its horizon (20), X's payload runs from 2 to 10.
BoundModel partner_hold() {
  BoundModel m;
  m.timings = {{2, 12, 14, {{2, 3, 13, 20}}, 13, 20}, {2, 10, 12, {{3, 3, 11, 12}}, 11, 12}};
  m.sources = {0, 1};
  link(m, {{}, {}});
  m.resources = {{ResourceKind::SendChannel, 0, {{0, UseRole::Send, 2, 12, 12}}},
                 {ResourceKind::SendChannel,
                  1,
                  {{0, UseRole::Send, 0, 20, 20}, {1, UseRole::Send, 2, 10, 10}}},
                 {ResourceKind::ReceiveChannel, 2, {{0, UseRole::Receive, 3, 13, 13}}},
                 {ResourceKind::ReceiveChannel, 3, {{1, UseRole::Receive, 3, 11, 11}}}};
  m.endpoint = 10;
  return m;
}

TEST(PhaseLowerBounds, HandWorkedPhases) {
  const std::vector<PhaseCase> cases = {
      // Chain: A then its dependent, 10 + 15. Resource: head 0, bodies 10 + 2,
      // tail min(15, 20). Disjunctive by offsets: A,B puts B at 10 (32); B,A
      // puts B at 2 (24) and A at 4 (4 + 25 = 29).
      {"shared sender",
       shared_sender(),
       {{BoundKind::Endpoint, 12},
        {BoundKind::Chain, 25},
        {BoundKind::Resource, 27},
        {BoundKind::Disjunctive, 29},
        {BoundKind::Clique, 27},
        {BoundKind::Solver, 29}},
       {BoundKind::Disjunctive, 29}},
      // Each transfer alone takes 13. One memory element by intervals: the
      // send from 0, the receive's data after it, 10 + 10 + 2 = 22. By
      // offsets the second access starts at least 11 after the first: 11 + 13.
      // Around the 3-cycle some transfer follows one neighbour and precedes
      // the other: 11 + 11 + 13. The three conflict pairwise: each at least
      // 11 before the next, the last 13 to the horizon, the same 35. The
      // whole phase ordered by offsets is the cycle: 35 too.
      {"memory 3-cycle",
       memory_cycle(3),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 13},
        {BoundKind::Resource, 22},
        {BoundKind::Disjunctive, 35},
        {BoundKind::Cycle, 35},
        {BoundKind::Clique, 35},
        {BoundKind::Solver, 35}},
       {BoundKind::Disjunctive, 35}},
      // An even cycle alternates: every transfer starts at 0 or 13. Its
      // cliques are neighbouring pairs, as in one memory element ordered by
      // offsets (24); the whole phase ordered by offsets is the cycle (26).
      {"memory 4-cycle",
       memory_cycle(4),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 13},
        {BoundKind::Resource, 22},
        {BoundKind::Disjunctive, 26},
        {BoundKind::Cycle, 26},
        {BoundKind::Clique, 24},
        {BoundKind::Solver, 26}},
       {BoundKind::Disjunctive, 26}},
      // Too long to order exactly; an odd cycle still has a transfer between
      // its two neighbours: 11 + 11 + 13 (its runs of 8 give 26).
      {"memory 9-cycle",
       memory_cycle(9),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 13},
        {BoundKind::Resource, 22},
        {BoundKind::Disjunctive, 24},
        {BoundKind::Cycle, 35},
        {BoundKind::Clique, 24},
        {BoundKind::Solver, 35}},
       {BoundKind::Cycle, 35}},
      // A long even cycle alternates too: every run of 8 transfers along it,
      // ordered exactly, gives what the 4-cycle gives.
      {"memory 10-cycle",
       memory_cycle(10),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 13},
        {BoundKind::Resource, 22},
        {BoundKind::Disjunctive, 24},
        {BoundKind::Cycle, 26},
        {BoundKind::Clique, 24},
        {BoundKind::Solver, 26}},
       {BoundKind::Cycle, 26}},
      // Three multicasts, each pair sharing one destination tile: no tile
      // receives more than two, but no two may overlap, so 10 + 10 + 10, in
      // the clique and in the whole phase ordered by offsets.
      {"multicast triangle",
       multicast_triangle(),
       {{BoundKind::Endpoint, 20},
        {BoundKind::Chain, 10},
        {BoundKind::Resource, 20},
        {BoundKind::Disjunctive, 30},
        {BoundKind::Clique, 30},
        {BoundKind::Solver, 30}},
       {BoundKind::Disjunctive, 30}},
      // Merged, B's offset is ruled out from 3 before A's to 19 after: A
      // first puts B at 20 (25), B first puts A at 4 (24). Either range
      // alone lets B follow A at 10 (20). The pair is a clique of bodies 20
      // and 4: B first, then A, 24.
      {"merged ranges",
       merged_ranges(),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 20},
        {BoundKind::Resource, 15},
        {BoundKind::Disjunctive, 24},
        {BoundKind::Clique, 24},
        {BoundKind::Solver, 24}},
       {BoundKind::Disjunctive, 24}},
      // Held on tile 1: 0 + 20 + 8 + 0. P first puts X's payload at 20 (X's
      // offset 18, 30); X first puts P at 10 (30).
      {"partner hold",
       partner_hold(),
       {{BoundKind::Endpoint, 10},
        {BoundKind::Chain, 20},
        {BoundKind::Resource, 28},
        {BoundKind::Disjunctive, 30},
        {BoundKind::Clique, 30},
        {BoundKind::Solver, 30}},
       {BoundKind::Disjunctive, 30}},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhaseBounds bounds = phase_lower_bounds(c.model);
    EXPECT_EQ(bounds.bounds, c.bounds);
    EXPECT_EQ(bounds.best, c.best);
  }
}

// A's send channel use orders it against B both ways (10 after A, 2 after B);
// dependency edges order a pair one way only.
TEST(ConflictGraph, SharedResourcesBothWaysAndDependencyEdges) {
  const ConflictGraph graph = conflict_graph(shared_sender(), 1000);
  const std::vector<std::vector<Conflict>> expected = {
      {{2, 10, 2}, {3, 10, kNeverFirst}},
      {{2, 2, kNeverFirst}},
      {{0, 2, 10}, {1, kNeverFirst, 2}, {4, 2, kNeverFirst}},
      {{0, kNeverFirst, 10}},
      {{2, kNeverFirst, 2}},
  };
  EXPECT_EQ(graph.conflicts, expected);
  EXPECT_EQ(graph.limit, BoundLimit::None);
}

// Beyond the pair limit the resources that fit are kept, the smallest
// channels first, and the clique bound says so.
TEST(ConflictGraph, ThePairLimitLeavesOutResourcesAndSaysSo) {
  // The send channel's 4 pairs do not fit within 3: only dependency edges are left.
  const ConflictGraph limited = conflict_graph(shared_sender(), 3);
  EXPECT_EQ(limited.limit, BoundLimit::PairLimit);
  const std::vector<std::vector<Conflict>> dependencies = {
      {{3, 10, kNeverFirst}}, {{2, 2, kNeverFirst}}, {{1, kNeverFirst, 2}, {4, 2, kNeverFirst}},
      {{0, kNeverFirst, 10}}, {{2, kNeverFirst, 2}},
  };
  EXPECT_EQ(limited.conflicts, dependencies);
  // The triangle's three send channels hold 3 pairs and each receive stream
  // 4: within 3 no two multicasts conflict (one alone, 10), within 11 two
  // receive streams give pairs (20), the whole triangle needs 15 (30).
  const std::vector<std::pair<uint64_t, PhaseBound>> cases = {
      {3, {BoundKind::Clique, 10, BoundLimit::PairLimit}},
      {11, {BoundKind::Clique, 20, BoundLimit::PairLimit}},
      {15, {BoundKind::Clique, 30, BoundLimit::None}},
  };
  for (const auto& [limit, bound] : cases) {
    const PhaseBounds bounds = phase_lower_bounds(multicast_triangle(), 1000, limit);
    const auto clique = std::ranges::find(bounds.bounds, BoundKind::Clique, &PhaseBound::kind);
    ASSERT_NE(clique, bounds.bounds.end());
    EXPECT_EQ(*clique, bound) << limit;
  }
}

// An exact search cut short by the node budget leaves the relaxed bound and says so.
TEST(PhaseLowerBounds, TheNodeBudgetIsNamedWhereItCutsASearchShort) {
  const PhaseBounds full = phase_lower_bounds(memory_cycle(3));
  for (const PhaseBound& b : full.bounds) EXPECT_EQ(b.limit, BoundLimit::None);
  const PhaseBounds cut = phase_lower_bounds(memory_cycle(3), 2);
  EXPECT_EQ(cut.bounds[3], (PhaseBound{BoundKind::Disjunctive, 22, BoundLimit::NodeBudget}));
  EXPECT_EQ(cut.bounds[4], (PhaseBound{BoundKind::Cycle, 0, BoundLimit::NodeBudget}));
  EXPECT_EQ(bound_limit_name(BoundLimit::NodeBudget), "node-budget");
  EXPECT_EQ(bound_limit_name(BoundLimit::PairLimit), "pair-limit");
}

TEST(PhaseLowerBounds, ReachFollowsTheDependencyChains) {
  const DependencyReach reach = dependency_reach(shared_sender());
  EXPECT_EQ(reach.earliest, (std::vector<int64_t>{0, 0, 2, 10, 4}));
  // The transfer before B reaches the horizon through B and its dependent: 2 + 2 + 20.
  EXPECT_EQ(reach.to_horizon, (std::vector<int64_t>{25, 24, 22, 15, 20}));
}

TEST(PhaseLowerBounds, StrongerBoundPrefersMoreCyclesThenTheEarlierKind) {
  EXPECT_TRUE(stronger_bound({BoundKind::Cycle, 5}, {BoundKind::Endpoint, 4}));
  EXPECT_TRUE(stronger_bound({BoundKind::Endpoint, 5}, {BoundKind::Chain, 5}));
  EXPECT_FALSE(stronger_bound({BoundKind::Chain, 5}, {BoundKind::Endpoint, 5}));
}

}  // namespace
}  // namespace vexa
