#include "scheduling/materialized_schedule.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scheduling_fixtures.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

using testing_support::given;
using testing_support::golden_snapshot;
using testing_support::transfer;

// Appends the phase's transfers in index order, each with `not_before` 0.
MaterializedSchedule append_all(const PreparedPhase& phase) {
  MaterializedSchedule schedule(phase.tile_count, phase.transfers);
  std::vector<LastTransfers> last(phase.tile_count);
  for (size_t i = 0; i < phase.transfers.size(); ++i) {
    const LoweringResult<uint32_t> finish = testing_support::append(phase, schedule, last, i, 0);
    EXPECT_TRUE(finish) << i << ": " << finish.error().to_string();
  }
  return schedule;
}

TEST(MaterializedSchedule, TheCriticalPredecessorFollowsTheBottleneckTile) {
  // Transfer 0 keeps tile 0's receive side busy for long; transfer 1 is the
  // last send from tile 0. Transfer 2 sends from tile 0 and also receives on
  // it: the receive entry of tile 0 is the latest, and as tile 0 is the
  // source the critical predecessor is its last send.
  {
    const PreparedPhase phase(
        given(3, {1,
                  {transfer(1, 0x100, {{0, 0x8000}}, 500), transfer(0, 0x100, {{2, 0x100}}, 8),
                   transfer(0, 0x0, {{0, 0x4000}, {2, 0x200}}, 16)}}));
    const MaterializedSchedule schedule = append_all(phase);
    ASSERT_GT(schedule.tile_ready[0].receive, schedule.tile_ready[0].send);
    const TransferPlacement& placement = *schedule.placements[2];
    EXPECT_EQ(placement.bottleneck_tile, 0u);
    EXPECT_EQ(placement.critical_predecessor, 1u);
  }
  // Transfer 0 keeps tile 1 sending for long; the paired transfer 2 from tile
  // 0 has partner 1, so tile 1's send side holds it back and transfer 0 is
  // its critical predecessor; transfer 1, the last send from tile 0, is not.
  {
    const PreparedPhase phase(given(
        8, {1,
            {transfer(1, 0x100, {{3, 0x100}}, 900), transfer(0, 0x100, {{2, 0x100}}, 8),
             transfer(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 128, ExchangeItemWidth::Paired64)}}));
    ASSERT_EQ(phase.transfers[2].partner, 1u);
    const MaterializedSchedule schedule = append_all(phase);
    const TransferPlacement& placement = *schedule.placements[2];
    EXPECT_EQ(placement.bottleneck_tile, 1u);
    EXPECT_EQ(placement.critical_predecessor, 0u);
  }
  // A receiving tile that is the latest gives its last receive.
  {
    const PreparedPhase phase(
        given(4, {1,
                  {transfer(1, 0x100, {{2, 0x100}}, 600), transfer(0, 0x100, {{3, 0x100}}, 8),
                   transfer(0, 0x200, {{2, 0x1000}, {3, 0x1000}}, 16)}}));
    const MaterializedSchedule schedule = append_all(phase);
    const TransferPlacement& placement = *schedule.placements[2];
    EXPECT_EQ(placement.bottleneck_tile, 2u);
    EXPECT_EQ(placement.critical_predecessor, 0u);
  }
}

TEST(MaterializedSchedule, PredecessorsFinishingLastMakeTheSourceTheBottleneck) {
  // Tile 2 receives transfer 0 first, so it is the latest of transfer 1's
  // sides; its predecessors finishing at 900 outweigh that, and the source,
  // which has sent nothing yet, becomes the bottleneck without predecessor.
  const PreparedPhase phase(
      given(3, {1, {transfer(1, 0x100, {{2, 0x100}}, 40), transfer(0, 0x100, {{2, 0x1000}}, 8)}}));
  MaterializedSchedule schedule(3, phase.transfers);
  std::vector<LastTransfers> last(3);
  ASSERT_TRUE(testing_support::append(phase, schedule, last, 0, 0));
  ASSERT_GT(schedule.tile_ready[2].receive, schedule.tile_ready[0].send);
  ASSERT_LT(schedule.tile_ready[2].receive, 900u);
  ASSERT_TRUE(testing_support::append(phase, schedule, last, 1, 900));
  EXPECT_EQ(schedule.placements[1]->bottleneck_tile, 0u);
  EXPECT_EQ(schedule.placements[1]->critical_predecessor, std::nullopt);
  EXPECT_GE(schedule.placements[1]->start, 900u);
}

TEST(MaterializedSchedule, AnOppositeAccessToTheSameElementWaitsForItsMemoryEnd) {
  // A send from tile 5 and a receive into tile 5 at 0x4000 (element 1),
  // placed in both orders. Reading 0x4100 (element 1) the second access
  // starts exactly where the first one's memory access ends; reading 0x8000
  // (element 2) it starts as on an idle fabric.
  const ExchangeScheduleTransfer receive_into_5 = transfer(0, 0x100, {{5, 0x4000}, {4, 0x100}}, 8);
  for (const bool send_first : {true, false}) {
    for (const uint32_t source : {0x4100u, 0x8000u}) {
      const ExchangeScheduleTransfer send_from_5 =
          transfer(5, source, {{6, 0x100}, {7, 0x100}}, send_first ? 200 : 100);
      ExchangeScheduleProblem problem{1, {send_from_5, receive_into_5}};
      if (!send_first) std::swap(problem.transfers[0], problem.transfers[1]);
      const PreparedPhase phase(given(8, problem));
      const auto activities = append_all(phase).activities(phase.transfers);
      const ExchangeActivity& first = activities[5].at(0);
      const ExchangeActivity& second = activities[5].at(1);
      ASSERT_EQ(second.kind,
                send_first ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send);

      // The second transfer alone on the same tiles.
      const PreparedPhase alone(given(8, {1, {problem.transfers[1]}}));
      const uint32_t idle_start =
          append_all(alone).activities(alone.transfers)[5].at(0).cycles.start;
      ASSERT_LT(idle_start, first.memory_end);
      if (source == 0x4100u) {
        EXPECT_EQ(second.cycles.start, first.memory_end) << send_first;
      } else {
        EXPECT_EQ(second.cycles.start, idle_start) << send_first;
      }
    }
  }
}

TEST(MaterializedSchedule, TwoReceivesIntoOneElementDoNotWaitForEachOther) {
  // The second receive into tile 5 starts while the first one's memory access
  // (which outlasts its bus interval) is still going on; into the same
  // element 1 or into element 2, its timing is the same.
  const ExchangeScheduleTransfer first = transfer(0, 0x100, {{5, 0x4000}, {4, 0x100}}, 100);
  const PreparedPhase same_phase(
      given(8, {1, {first, transfer(1, 0x100, {{5, 0x4200}, {3, 0x100}}, 50)}}));
  const PreparedPhase other_phase(
      given(8, {1, {first, transfer(1, 0x100, {{5, 0x8000}, {3, 0x100}}, 50)}}));
  const MaterializedSchedule same = append_all(same_phase);
  const MaterializedSchedule other = append_all(other_phase);
  const auto same_activities = same.activities(same_phase.transfers);
  const auto other_activities = other.activities(other_phase.transfers);
  ASSERT_EQ(same_activities[5].size(), 2u);
  ASSERT_LT(same_activities[5][1].cycles.start, same_activities[5][0].memory_end);
  EXPECT_EQ(same_activities[5][1].cycles, other_activities[5][1].cycles);
  EXPECT_EQ(same.placements, other.placements);
}

TEST(MaterializedSchedule, EqualReadinessGoesToTheSmallerTile) {
  // Nothing is placed yet: every side is free at cycle 0 and tile 1, the
  // smallest of the transfer's tiles, is the bottleneck without predecessor.
  const PreparedPhase phase(given(6, {1, {transfer(3, 0x100, {{1, 0x100}, {5, 0x100}}, 8)}}));
  const MaterializedSchedule schedule = append_all(phase);
  EXPECT_EQ(schedule.placements[0]->bottleneck_tile, 1u);
  EXPECT_EQ(schedule.placements[0]->critical_predecessor, std::nullopt);
}

// Placing a transfer changes the programs of its own tiles and of no other
// tile, paired partners included: an order's later transfers tell when a
// tile's program is complete.
TEST(MaterializedSchedule, APlacementChangesOnlyTheProgramsOfItsTransfersTiles) {
  struct Program {
    std::vector<ScheduledSenderRow> rows;
    std::vector<ReceiveEvent> events;
    uint32_t busy_until;
    uint32_t horizon;
    bool operator==(const Program&) const = default;
  };
  const auto programs = [](const MaterializedSchedule& schedule) {
    std::vector<Program> out;
    for (const TileProgramSchedule& tile : schedule.builder.tiles())
      out.push_back({tile.sender_rows, tile.receive_events, tile.busy_until, tile.horizon});
    return out;
  };
  size_t partners_changed = 0;
  for (const std::string_view name : testing_data::kGoldenSnapshots) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(std::string(name));
    for (const ExchangeScheduleProblem& source : snapshot.phases) {
      const PreparedPhase phase(given(snapshot.tile_count, source));
      MaterializedSchedule schedule(phase.tile_count, phase.transfers);
      std::vector<LastTransfers> last(phase.tile_count);
      for (size_t i = 0; i < phase.transfers.size(); ++i) {
        SCOPED_TRACE(std::string(name) + " phase " + std::to_string(source.phase) + " transfer " +
                     std::to_string(i));
        const std::vector<Program> before = programs(schedule);
        ASSERT_TRUE(testing_support::append(phase, schedule, last, i, 0));
        const std::vector<Program> after = programs(schedule);
        const PendingTransfer& transfer = phase.transfers[i];
        const std::vector<uint16_t> tiles = transfer.tiles();
        for (size_t tile = 0; tile < after.size(); ++tile) {
          if (std::ranges::find(tiles, tile) != tiles.end()) continue;
          EXPECT_TRUE(after[tile] == before[tile]) << "tile " << tile;
        }
        if (transfer.partner && !(after[*transfer.partner] == before[*transfer.partner]))
          ++partners_changed;
      }
    }
  }
  EXPECT_GT(partners_changed, 0u) << "no placement changed a paired partner's program";
}

}  // namespace
}  // namespace vexa
