/*
 * Checks that accesses added in mixed tile order come back per tile in the order they were added,
 * and that room is counted from the transfers and not from what has been added.
 */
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

}  // namespace
}  // namespace vexa
