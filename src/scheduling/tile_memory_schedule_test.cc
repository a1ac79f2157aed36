#include "scheduling/tile_memory_schedule.h"

#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// One word from one source address; every destination gets the same address, as only the tiles
// matter to the counts.
PendingTransfer transfer(uint16_t source, std::vector<uint16_t> destinations) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {0x100};
  t.words = 1;
  for (const uint16_t tile : destinations) t.destinations.push_back({tile, 0x200});
  return t;
}

// The start values stand in for whole accesses, which is enough because the test gives each access
// a different one.
template <class Access>
std::vector<uint32_t> starts(std::span<const Access> accesses) {
  std::vector<uint32_t> out;
  for (const Access& a : accesses) out.push_back(a.start);
  return out;
}

TEST(TileMemorySchedule, EachTileKeepsItsOwnAccessesInOrder) {
  // Tile 0 sends twice, tile 2 receives twice, tile 1 once; tile 3 is idle.
  const std::vector<PendingTransfer> transfers = {transfer(0, {1, 2}), transfer(0, {2}),
                                                  transfer(2, {1})};
  TileMemorySchedule memory(4, transfers);
  // Transfers 0 and 2 both name tile 1, so it has room for two although only one receive is added
  // below.
  EXPECT_EQ(memory.receive_room(1), 2u);
  EXPECT_EQ(memory.receive_room(2), 2u);
  EXPECT_EQ(memory.receive_room(3), 0u);
  memory.add_send(0, {{}, 10, 11});
  memory.add_receive(2, {kNoElementRanks, 12, 13});
  memory.add_send(2, {{}, 14, 15});
  memory.add_receive(1, {kNoElementRanks, 16, 17});
  memory.add_send(0, {{}, 18, 19});
  memory.add_receive(2, {kNoElementRanks, 20, 21});

  EXPECT_EQ(starts(memory.sends(0)), (std::vector<uint32_t>{10, 18}));
  EXPECT_EQ(starts(memory.sends(1)), std::vector<uint32_t>{});
  EXPECT_EQ(starts(memory.sends(2)), std::vector<uint32_t>{14});
  EXPECT_EQ(starts(memory.receives(0)), std::vector<uint32_t>{});
  EXPECT_EQ(starts(memory.receives(1)), std::vector<uint32_t>{16});
  EXPECT_EQ(starts(memory.receives(2)), (std::vector<uint32_t>{12, 20}));
  EXPECT_TRUE(memory.sends(3).empty());
  EXPECT_TRUE(memory.receives(3).empty());
}

// Checks that `kept` is a suffix of `all` and every access it leaves out ends
// by `cycle`; returns how many it leaves out.
template <class Access>
size_t left_out_ending_by(std::span<const Access> all, std::span<const Access> kept,
                          uint32_t cycle) {
  EXPECT_LE(kept.size(), all.size());
  const size_t left_out = all.size() - kept.size();
  EXPECT_EQ(kept.data(), all.data() + left_out);
  for (size_t i = 0; i < left_out; ++i) EXPECT_LE(all[i].end, cycle) << i;
  return left_out;
}

TEST(TileMemorySchedule, ReachingPastLeavesOutARunOnlyOnceEveryAccessEnds) {
  // Tile 0 sends 40 times in time order, [10 i, 10 i + 5), except that the
  // third one lasts to 200; tile 1 receives the same intervals. Nothing may
  // be left out before the latest end, 395.
  constexpr size_t kCount = 40;
  std::vector<PendingTransfer> transfers(kCount, transfer(0, {1}));
  TileMemorySchedule memory(2, transfers);
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint32_t end = i == 2 ? 200 : 10 * i + 5;
    memory.add_send(0, {{}, 10 * i, end});
    memory.add_receive(1, {kNoElementRanks, 10 * i, end});
  }
  // Cycle, and whether accesses must be left out at it.
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0, false}, {4, false}, {5, false}, {199, false}, {394, false}, {395, true}, {1000, true}};
  for (const auto& [cycle, skips] : cases) {
    SCOPED_TRACE(cycle);
    const size_t sends =
        left_out_ending_by(memory.sends(0), memory.sends_reaching_past(0, cycle), cycle);
    const size_t receives =
        left_out_ending_by(memory.receives(1), memory.receives_reaching_past(1, cycle), cycle);
    EXPECT_EQ(sends, receives);
    EXPECT_EQ(sends > 0, skips);
  }
  // Past every end nothing is left to overlap.
  EXPECT_TRUE(memory.sends_reaching_past(0, 395).empty());
  EXPECT_TRUE(memory.receives_reaching_past(1, 395).empty());
  EXPECT_TRUE(memory.sends_reaching_past(1, 0).empty());
  EXPECT_TRUE(memory.receives_reaching_past(0, 0).empty());
}

}  // namespace
}  // namespace vexa
