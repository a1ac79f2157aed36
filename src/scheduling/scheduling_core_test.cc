/*
 * Checks the scheduling core from single placements up to whole phases, with expected cycles,
 * orders and errors written out as numbers. A small fixture derives the topology and receive
 * configuration of a phase once; tests then either append transfers one at a time to a schedule or
 * hand the same inputs to the greedy scheduler and to the materialization of a given order.
 * Appends to one schedule share that schedule and a per-tile vector of last transfers, so both
 * must be passed on from call to call, and the order of the calls is the placement order. Results
 * are read back as per-tile activities, placements and horizons.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/greedy_scheduler.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pipeline.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::pending;
using testing_support::transfer;

Topology topology_of(uint16_t tiles) { return phase_topology(tiles).value(); }

// One phase with its derived inputs, ready for appends.
struct Phase {
  uint16_t tiles;
  // Must stay declared above `receive`: members are initialized in declaration order, and the
  // receive configuration is computed from this vector.
  std::vector<PendingTransfer> transfers;
  Topology topology;
  ReceiveConfiguration receive;

  Phase(uint16_t tile_count, const ExchangeScheduleProblem& problem)
      : tiles(tile_count),
        transfers(pending(problem, tile_count)),
        topology(topology_of(tile_count)),
        receive(receive_configuration(transfers, tile_count).value()) {}

  // Places transfer `index` after whatever `schedule` and `last` already hold and returns its
  // finish cycle or the error. The phase itself stays unchanged, so all progress lives in the two
  // arguments; `not_before` lets a test impose an earliest cycle without building a real
  // dependency.
  [[nodiscard]] LoweringResult<uint32_t> append(MaterializedSchedule& schedule,
                                                std::vector<LastTransfers>& last, size_t index,
                                                uint32_t not_before = 0) const {
    const SchedulingProblem problem(transfers, tiles);
    return schedule.append({topology, problem, receive}, index, not_before,
                           EncodingValidation::Deferred, last);
  }
};

// The budget has a floor of 536870912 (2^29), which an empty phase and a light one both get, and
// it grows past that once the tiles carry many transfers.
TEST(ValidationBudget, FollowsTheTileDegrees) {
  EXPECT_EQ(validation_budget(4, {}), 536870912u);
  std::vector<PendingTransfer> many(7000);
  for (PendingTransfer& t : many) {
    t.source = 0;
    t.destinations = {{1, 0}};
  }
  EXPECT_EQ(validation_budget(2, std::span(many).first(100)), 536870912u);
  // All 7000 transfers share tiles 0 and 1. The expected value equals 16 * 7000^2 + 8 * 7000 =
  // 784000000 + 56000; with 100 transfers the same expression gives only 160800, far below the
  // floor.
  EXPECT_EQ(validation_budget(2, many), 784056000u);
}

TEST(MaterializedSchedule, ReceiveConfigurationChoosesPointToPointOrMulticast) {
  // Tile 1 receives only transfer 0 at its base: point-to-point. In the second
  // phase tile 1 also receives from transfer 1, so transfer 0 is a multicast.
  ExchangeScheduleProblem alone{1, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}};
  ExchangeScheduleProblem shared{
      1, {transfer(0, 0x1000, {{1, 0x2000}}, 10), transfer(2, 0x1000, {{1, 0x3000}}, 10)}};
  const Phase p(4, alone), m(4, shared);
  EXPECT_EQ(p.receive.incoming_bases[1], 0x2000u);
  // Two different bases, 0x2000 and 0x3000, arrive at tile 1, so no single one can be configured
  // and the entry is 0.
  EXPECT_EQ(m.receive.incoming_bases[1], 0u);

  MaterializedSchedule sp(4, p.transfers), sm(4, m.transfers);
  std::vector<LastTransfers> lp(4), lm(4);
  ASSERT_TRUE(p.append(sp, lp, 0));
  // Only transfer 0 is placed here, although the phase holds two. The different timing therefore
  // comes from the receive configuration and not from contention with transfer 1.
  ASSERT_TRUE(m.append(sm, lm, 0));
  // The point-to-point send lands at cycle 112 at the receiver; the multicast
  // form starts its send at once.
  const auto point_to_point = sp.activities(p.transfers);
  const auto multicast = sm.activities(m.transfers);
  ASSERT_EQ(point_to_point[0].size(), 1u);
  EXPECT_EQ(point_to_point[0][0].cycles.start, 140u);
  EXPECT_EQ(point_to_point[1][0].cycles.start, 165u);
  EXPECT_LT(multicast[0][0].cycles.start, 140u);
}

TEST(MaterializedSchedule, PointToPointTimingAndRecords) {
  ExchangeScheduleProblem problem{1, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}};
  const Phase phase(2, problem);
  MaterializedSchedule schedule(2, phase.transfers);
  std::vector<LastTransfers> last(2);
  const LoweringResult<uint32_t> finish = phase.append(schedule, last, 0);
  ASSERT_TRUE(finish);
  EXPECT_EQ(*finish, 175u);
  // Ten words take ten cycles on each side: the send covers 140 to 150 and the receive 165 to 175,
  // 25 cycles later.
  const ExchangeActivity send{0, ExchangeActivityKind::Send, {140, 150}, 150, 0x1000, 10,
                              1, ExchangeItemWidth::Word32};
  const ExchangeActivity receive{0, ExchangeActivityKind::Receive, {165, 175}, 180, 0x2000, 10,
                                 1, ExchangeItemWidth::Word32};
  EXPECT_EQ(schedule.activities(phase.transfers),
            (std::vector<std::vector<ExchangeActivity>>{{send}, {receive}}));
  // The horizon counts the receiver's memory end, 180, and so lies five cycles past the transfer's
  // finish of 175, which is what `append` returns and `tile_ready` records.
  EXPECT_EQ(schedule.builder.horizon(), 180u);
  EXPECT_EQ(schedule.tile_ready[0].send, 150u);
  EXPECT_EQ(schedule.tile_ready[1].receive, 175u);
  EXPECT_EQ(last[0].last_send, 0u);
  EXPECT_EQ(last[1].last_receive, 0u);
  EXPECT_EQ(schedule.order, std::vector<size_t>{0});
  ASSERT_TRUE(schedule.placements[0]);
  EXPECT_EQ(schedule.placements[0]->start, 140u);
  EXPECT_EQ(schedule.placements[0]->finish, 175u);
}

// A Paired64 send from tile 0 also occupies tile 1, which is neither source nor destination. Tile
// 1 gets a PartnerBusy activity starting with the send, and its last send becomes transfer 0.
TEST(MaterializedSchedule, PairedTransferLeavesSendPartnerBusyAndReceives) {
  ExchangeScheduleProblem problem{
      1, {transfer(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 128, ExchangeItemWidth::Paired64)}};
  const Phase phase(8, problem);
  MaterializedSchedule schedule(8, phase.transfers);
  std::vector<LastTransfers> last(8);
  ASSERT_TRUE(phase.append(schedule, last, 0));
  const auto activities = schedule.activities(phase.transfers);
  ASSERT_EQ(activities[0].size(), 1u);
  EXPECT_EQ(activities[0][0].kind, ExchangeActivityKind::Send);
  ASSERT_EQ(activities[1].size(), 1u);
  const ExchangeActivity& busy = activities[1][0];
  EXPECT_EQ(busy.kind, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(busy.cycles.start, activities[0][0].cycles.start);
  EXPECT_EQ(busy.cycles.end, busy.memory_end);
  EXPECT_EQ(activities[4].at(0).kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(activities[5].at(0).kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(last[1].last_send, 0u);
}

TEST(MaterializedSchedule, OppositeAccessToASharedElementDelaysThePlacement) {
  // Transfer 0 sends from tile 5; transfer 1 receives into tile 5 at 0x4000
  // while that send is still reading. With the send reading 0x4100 (the same
  // 16 KiB element) the receive waits for the send's memory end.
  for (const uint32_t source : {0x4100u, 0x8000u}) {
    // Elements are 0x4000 bytes, so the receive at 0x4000 falls in element 1. A source of 0x4100
    // is in element 1 too, while 0x8000 starts element 2; the 200 words (800 bytes) read from
    // either stay inside one element.
    ExchangeScheduleProblem problem{1,
                                    {transfer(5, source, {{6, 0x100}, {7, 0x100}}, 200),
                                     transfer(0, 0x100, {{5, 0x4000}, {4, 0x100}}, 8)}};
    const Phase phase(8, problem);
    MaterializedSchedule schedule(8, phase.transfers);
    std::vector<LastTransfers> last(8);
    ASSERT_TRUE(phase.append(schedule, last, 0));
    ASSERT_TRUE(phase.append(schedule, last, 1));
    const auto activities = schedule.activities(phase.transfers);
    const ExchangeActivity& send = activities[5].at(0);
    const ExchangeActivity& receive = activities[5].at(1);
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    if (source == 0x4100u) {
      EXPECT_GE(receive.cycles.start, send.memory_end) << "same element";
    } else {
      // Being strictly earlier than the memory end shows that the delay in the other case comes
      // from the shared element, not merely from tile 5 sending and receiving.
      EXPECT_LT(receive.cycles.start, send.memory_end) << "other element";
    }
  }
}

// The limit lies at 1 MiB: 0xFFFFC is the last word-aligned address below 0x100000, and the one
// word written there ends exactly at the limit.
TEST(MaterializedSchedule, MulticastDestinationAddressMustBeEncodable) {
  for (const auto& [address, ok] : {std::pair{0x100000u, false}, std::pair{0xFFFFCu, true}}) {
    ExchangeScheduleProblem problem{1, {transfer(0, 0x100, {{1, address}, {2, 0x100}}, 1)}};
    const Phase phase(4, problem);
    MaterializedSchedule schedule(4, phase.transfers);
    std::vector<LastTransfers> last(4);
    const LoweringResult<uint32_t> placed = phase.append(schedule, last, 0);
    EXPECT_EQ(placed.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(placed.error(), ExchangeLoweringError(ExchangeError::address(0x100000)));
    }
  }
}

// Both transfers leave tile 0 for different receivers, so the source is the only tile they share.
// The earliest cycle of 500 pushes the second far behind the first, and the placement must still
// name tile 0 and transfer 0.
TEST(MaterializedSchedule, LateDependencyMakesTheSourceTheBottleneck) {
  ExchangeScheduleProblem problem{
      1, {transfer(0, 0x100, {{1, 0x100}}, 8), transfer(0, 0x200, {{2, 0x100}}, 8)}};
  const Phase phase(4, problem);
  MaterializedSchedule schedule(4, phase.transfers);
  std::vector<LastTransfers> last(4);
  ASSERT_TRUE(phase.append(schedule, last, 0));
  ASSERT_TRUE(phase.append(schedule, last, 1, 500));
  EXPECT_EQ(schedule.placements[1]->bottleneck_tile, 0u);
  EXPECT_EQ(schedule.placements[1]->critical_predecessor, 0u);
  EXPECT_GE(schedule.placements[1]->start, 500u);
}

// Tile 0 is both source and destination. It reads 64 bytes from 0x0 in element 0 and writes at
// 0x4000 in element 1, so the placement is accepted.
TEST(MaterializedSchedule, LoopbackNeedsSeparateElements) {
  ExchangeScheduleProblem problem{1, {transfer(0, 0x0, {{1, 0x4000}, {0, 0x4000}}, 16)}};
  const Phase phase(2, problem);
  MaterializedSchedule schedule(2, phase.transfers);
  std::vector<LastTransfers> last(2);
  EXPECT_TRUE(phase.append(schedule, last, 0));
}

TEST(GreedySchedule, PlacesEveryTransferRespectingDependencies) {
  // Transfer 1 reads what transfer 0 writes on tile 1.
  ExchangeScheduleProblem problem{
      1,
      {transfer(0, 0x100, {{1, 0x1000}}, 16), transfer(1, 0x1000, {{2, 0x100}}, 16),
       transfer(2, 0x2000, {{3, 0x100}, {0, 0x3000}}, 40)}};
  const Phase phase(4, problem);
  const SchedulingProblem model(phase.transfers, 4);
  // Guards the premise of the test: without this dependency the order and start checks below would
  // prove nothing.
  ASSERT_EQ(model.predecessors[1], DependencyList{0});
  const LoweringResult<MaterializedSchedule> greedy =
      greedy_schedule({phase.topology, model, phase.receive}, EncodingValidation::Deferred);
  ASSERT_TRUE(greedy);
  ASSERT_EQ(greedy->order.size(), 3u);
  const auto position = [&](size_t t) {
    return std::find(greedy->order.begin(), greedy->order.end(), t) - greedy->order.begin();
  };
  EXPECT_LT(position(0), position(1));
  // Stronger than the order check: the reader may not start until the transfer it depends on has
  // finished.
  EXPECT_GE(greedy->placements[1]->start, greedy->placements[0]->finish);
  EXPECT_EQ(greedy->horizon, greedy->builder.horizon());

  // Materializing the greedy order again places every transfer at the same cycles.
  const LoweringResult<TrialSchedule> again = materialize_schedule_order(
      {phase.topology, model, phase.receive}, greedy->order, EncodingValidation::Deferred);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->schedule.placements, greedy->placements);
  EXPECT_EQ(again->schedule.activities(phase.transfers), greedy->activities(phase.transfers));
  EXPECT_EQ(again->schedule.horizon, greedy->horizon);
  // The trial encoding comes with it: the programs a later finish would give.
  ASSERT_TRUE(again->finished);
  const ExchangeResult<FinishedPhase> finished = again->schedule.builder.finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(again->finished->programs, finished->programs);
  EXPECT_EQ(again->finished->horizon, finished->horizon);
}

// The three transfers have the same source and destinations, so only their size tells them apart.
// The two of 30 words go before the one of 8, and the tie between 1 and 2 keeps index order,
// giving 1, 2, 0.
TEST(GreedySchedule, EqualEndpointsGoInDecreasingWork) {
  ExchangeScheduleProblem problem{1,
                                  {transfer(0, 0x100, {{1, 0x1000}, {2, 0x1000}}, 8),
                                   transfer(0, 0x200, {{1, 0x2000}, {2, 0x2000}}, 30),
                                   transfer(0, 0x300, {{1, 0x3000}, {2, 0x3000}}, 30)}};
  const Phase phase(4, problem);
  const SchedulingProblem model(phase.transfers, 4);
  const LoweringResult<MaterializedSchedule> greedy =
      greedy_schedule({phase.topology, model, phase.receive}, EncodingValidation::Deferred);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->order, (std::vector<size_t>{1, 2, 0}));
}

TEST(OrderMaterialization, RejectsOrdersThatAreNotTopologicalPermutations) {
  ExchangeScheduleProblem problem{
      1,
      {transfer(0, 0x100, {{1, 0x1000}}, 16), transfer(1, 0x1000, {{2, 0x100}}, 16),
       transfer(2, 0x2000, {{3, 0x100}}, 8)}};
  const Phase phase(4, problem);
  const SchedulingProblem model(phase.transfers, 4);
  // Taking the order as a vector by value lets each case be written as a brace list.
  auto materialize = [&](std::vector<size_t> order) {
    return materialize_schedule_order({phase.topology, model, phase.receive}, order,
                                      EncodingValidation::Deferred);
  };
  const auto permutation =
      ExchangeLoweringError::invariant("exchange order is not a topological permutation");
  // Three ways to break the rule give the same error: transfer 1 ahead of transfer 0, whose output
  // it reads; transfer 0 listed twice; and index 7 in a phase of three.
  EXPECT_EQ(materialize({1, 0, 2}).error(), permutation);
  EXPECT_EQ(materialize({0, 0, 1}).error(), permutation);
  EXPECT_EQ(materialize({0, 1, 7}).error(), permutation);
  // An order of the wrong length is reported differently, as an overflow, even though its entries
  // are valid and in dependency order.
  EXPECT_EQ(materialize({0, 1}).error(), ExchangeLoweringError::overflow());
  // Transfer 2 depends on nothing, so it may come first as long as 0 stays ahead of 1.
  EXPECT_TRUE(materialize({2, 0, 1}));
}

TEST(OrderMaterialization, EmptyPhase) {
  const Topology topology = topology_of(2);
  const SchedulingProblem model({}, 2);
  // Built by hand with one zero entry per tile, as there are no transfers to derive it from. An
  // empty order is a valid permutation of an empty phase and must succeed with horizon 0.
  const ReceiveConfiguration receive{std::vector<uint64_t>(2, 0), std::vector<uint32_t>(2, 0)};
  const LoweringResult<TrialSchedule> empty =
      materialize_schedule_order({topology, model, receive}, {}, EncodingValidation::Deferred);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schedule.horizon, 0u);
}

}  // namespace
}  // namespace vexa
