/*
 * Checks that sorting records once into ranks loses nothing: compact ranked records must compare
 * exactly as the whole records do, and a higher priority must get a smaller rank. Both tests draw
 * seeded records full of ties and compare every ordered pair, including each record with itself.
 */
#include "scheduling/priority_ranks.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Records drawn from few values per field, so that most pairs tie on some
// fields and the later ones decide.
std::vector<ReadyTransfer> tied_records(std::mt19937& rng, size_t count) {
  std::vector<ReadyTransfer> records;
  // Braced initializers are evaluated left to right, so a seed always gives the same records.
  // Passing `t` last keeps `records[t].transfer == t`, which `PriorityRanks` indexes by.
  for (size_t t = 0; t < count; ++t)
    records.push_back(ReadyTransfer{static_cast<uint32_t>(rng() % 3), rng() % 3, rng() % 3,
                                    static_cast<uint32_t>(rng() % 3),
                                    static_cast<uint16_t>(rng() % 3), t});
  return records;
}

TEST(PriorityRanks, RankedRecordsOrderAsTheWholeRecords) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    const std::vector<ReadyTransfer> records = tied_records(rng, 60);
    const PriorityRanks ranks(records, FixedPriorityLess{});
    for (const ReadyTransfer& a : records) {
      EXPECT_EQ(ranks.transfer(ranks.rank(a.transfer)), a.transfer);
      const RankedReady ra{a.pressure, a.ready, ranks.rank(a.transfer)};
      for (const ReadyTransfer& b : records) {
        const RankedReady rb{b.pressure, b.ready, ranks.rank(b.transfer)};
        // The rank decides only when ready cycle and pressure both tie; a record against itself
        // must give false on both sides.
        EXPECT_EQ(RankedReadyLess{}(ra, rb), ReadyLess{}(a, b))
            << "transfers " << a.transfer << " and " << b.transfer;
      }
    }
  }
}

TEST(PriorityRanks, RankZeroIsTheHighestUnderTheOrderGiven) {
  std::mt19937 rng(5);
  const std::vector<ReadyTransfer> records = tied_records(rng, 40);
  const PriorityRanks ranks(records, StaticPriorityLess{});
  for (const ReadyTransfer& a : records)
    for (const ReadyTransfer& b : records)
      EXPECT_EQ(ranks.rank(a.transfer) > ranks.rank(b.transfer), StaticPriorityLess{}(a, b));
}

}  // namespace
}  // namespace vexa
