/*
 * Changes one field of a base record at a time and expects the changed record to win, in both
 * argument orders.
 */
#include "scheduling/ready_transfer.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(GreedyPriority, TieBreaksInOrder) {
  // In field order: ready 100, pressure 50, destinations 2, work 10, source 3, transfer 7.
  const ReadyTransfer base{100, 50, 2, 10, 3, 7};
  auto with = [&](auto change) {
    ReadyTransfer r = base;
    change(r);
    return r;
  };
  // Each pair: the first record is the better choice.
  const std::vector<std::pair<ReadyTransfer, ReadyTransfer>> better = {
      {with([](auto& r) { r.ready = 99; }), base},
      {with([](auto& r) { r.pressure = 51; }), base},
      {with([](auto& r) { r.destinations = 3; }), base},
      {with([](auto& r) { r.work = 11; }), base},
      {with([](auto& r) { r.source = 2; }), base},
      {with([](auto& r) { r.transfer = 6; }), base},
      {with([](auto& r) {
         // An earlier start outweighs pressure: 99 with pressure 0 still beats 100 with 50.
         r.ready = 99;
         r.pressure = 0;
       }),
       base},
  };
  for (const auto& [good, worse] : better) {
    EXPECT_TRUE(ready_transfer_less(worse, good));
    EXPECT_FALSE(ready_transfer_less(good, worse));
  }
}

}  // namespace
}  // namespace vexa
