#include "explore/critical_resource.h"

#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// A model of `tiles` tiles: channels only, no memory elements.
SurrogateModel channels(uint16_t tiles) {
  SurrogateModel m;
  for (const SurrogateResourceKind kind :
       {SurrogateResourceKind::Send, SurrogateResourceKind::Receive})
    for (uint16_t tile = 0; tile < tiles; ++tile) {
      m.resource_kind.push_back(kind);
      m.resource_tile.push_back(tile);
    }
  m.resource_load.assign(m.resource_kind.size(), 0);
  m.use_begin = {0};
  m.access_begin = {0};
  return m;
}

// Adds a transfer from `source` to `destination` (4 tiles), lasting `length`.
void add(SurrogateModel& m, uint16_t source, uint16_t destination, uint32_t length) {
  m.uses.push_back({source, 0, length});
  m.uses.push_back({uint32_t{4} + destination, 2, 2 + length});
  m.use_begin.push_back(static_cast<uint32_t>(m.uses.size()));
  m.access_begin.push_back(0);
  m.horizon.push_back(2 + length);
  m.source.push_back(source);
  m.predecessors.emplace_back();
  m.successors.emplace_back();
}

// Three transfers into tile 3 one after another: the path runs through its
// receive stream all the way.
TEST(CriticalResource, AReceiveStreamHeldThroughout) {
  SurrogateModel m = channels(4);
  add(m, 0, 3, 10);
  add(m, 1, 3, 10);
  add(m, 2, 3, 10);
  const CriticalResource c = critical_resource(m, std::vector<uint32_t>{0, 10, 20}, 32);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.kind, CriticalKind::Receive);
  EXPECT_EQ(c.tile, 3);
  EXPECT_DOUBLE_EQ(c.share_percent, 100.0);
}

// A send channel passes the path on to a dependency; the dependency holds it
// longest.
TEST(CriticalResource, ADependencyAndASendChannelShareThePath) {
  SurrogateModel m = channels(4);
  add(m, 0, 1, 10);  // 0: tile 0 -> 1 at 0
  add(m, 0, 2, 10);  // 1: tile 0 -> 2 at 10, after 0 on the send channel
  add(m, 3, 1, 4);   // 2: tile 3 -> 1 at 40, after 1 finished (a dependency)
  m.predecessors[2].push_back({1, 12});
  m.successors[1].push_back({2, 12});
  const CriticalResource c = critical_resource(m, std::vector<uint32_t>{0, 10, 40}, 46);
  EXPECT_EQ(c.kind, CriticalKind::Dependency);
  EXPECT_EQ(c.tile, 3);
  EXPECT_NEAR(c.share_percent, 100.0 * 30 / 46, 1e-9);
  EXPECT_EQ(critical_kind_name(c.kind), "dependency");
  EXPECT_EQ(critical_kind_name(CriticalKind::Send), "send");
}

TEST(CriticalResource, NoneWithoutTransfers) {
  EXPECT_FALSE(critical_resource(channels(2), {}, 0).found);
}

}  // namespace
}  // namespace vexa
