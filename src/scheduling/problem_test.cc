#include "scheduling/problem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

/// A Word32 transfer reading `words` words at each of `sources` on `source`.
PendingTransfer transfer(uint16_t source, std::vector<uint32_t> sources,
                         std::vector<PendingDestination> destinations, uint32_t words = 16) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(sources);
  t.destinations = std::move(destinations);
  t.words = words;
  t.refresh_source_elements();
  return t;
}

// Readers live on tile 3 unless said otherwise; every transfer writes its own
// scratch tile (20 + index) when its write is not the point of the case.
struct DependencyCase {
  std::string name;
  std::vector<PendingTransfer> transfers;
  std::vector<DependencyList> predecessors;
};

void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.name; }

class DependencyRules : public testing::TestWithParam<DependencyCase> {};

TEST_P(DependencyRules, DerivesExactlyTheseEdges) {
  const DependencyCase& c = GetParam();
  const SchedulingProblem problem(c.transfers, 32);
  EXPECT_EQ(problem.predecessors, c.predecessors);

  // The successor lists are the exact inverse, ascending.
  std::vector<DependencyList> successors(c.transfers.size());
  for (uint32_t b = 0; b < c.predecessors.size(); ++b)
    for (uint32_t a : c.predecessors[b]) successors[a].push_back(b);
  EXPECT_EQ(problem.successors, successors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DependencyRules,
    testing::Values(
        DependencyCase{"ReadAfterWrite",
                       {transfer(0, {0}, {{3, 0x100}}), transfer(3, {0x120}, {{21, 0}})},
                       {{}, {0}}},
        DependencyCase{"TouchingRangesAreIndependent",
                       {transfer(0, {0}, {{3, 0x100}}), transfer(3, {0x140}, {{21, 0}})},
                       {{}, {}}},
        DependencyCase{"WriteAfterWrite",
                       {transfer(0, {0}, {{3, 0x100}}), transfer(1, {0}, {{3, 0x13C}})},
                       {{}, {0}}},
        DependencyCase{"ReadersDoNotDependOnEachOther",
                       {transfer(3, {0x100}, {{20, 0}}), transfer(3, {0x100}, {{21, 0}})},
                       {{}, {}}},
        DependencyCase{"TwoReadersThenAWriter",
                       {transfer(3, {0x100}, {{20, 0}}), transfer(3, {0x100}, {{21, 0}}),
                        transfer(0, {0}, {{3, 0x100}})},
                       {{}, {}, {0, 1}}},
        DependencyCase{"WriteReadWrite",
                       {transfer(0, {0}, {{3, 0x100}}), transfer(3, {0x100}, {{21, 0}}),
                        transfer(1, {0}, {{3, 0x100}})},
                       {{}, {0}, {0, 1}}},
        // A read followed by two writes: only the first write waits for the read.
        DependencyCase{"InterveningWriteClearsReaders",
                       {transfer(3, {0x100}, {{20, 0}}), transfer(0, {0}, {{3, 0x100}}),
                        transfer(1, {0}, {{3, 0x100}})},
                       {{}, {0}, {1}}},
        DependencyCase{"SeparateTiles",
                       {transfer(0, {0}, {{3, 0x100}}), transfer(0, {0x1000}, {{4, 0x100}})},
                       {{}, {}}},
        DependencyCase{"SecondRepeatIterationCausesTheEdge",
                       {transfer(0, {0}, {{3, 0x2000}}), transfer(3, {0x100, 0x2010}, {{21, 0}})},
                       {{}, {0}}},
        DependencyCase{"FirstIterationAloneIsIndependent",
                       {transfer(0, {0}, {{3, 0x2000}}), transfer(3, {0x100}, {{21, 0}})},
                       {{}, {}}},
        // Range ends are 64-bit: a 2^30-word read from 0x10 reaches past 4 GiB.
        DependencyCase{
            "EndsBeyondThirtyTwoBits",
            {transfer(0, {0}, {{3, 0xFFFFFF00}}, 64), transfer(3, {0x10}, {{21, 0}}, 0x40000000)},
            {{}, {0}}},
        // Reads and writes of one transfer on one tile never make a self-edge.
        DependencyCase{
            "NoSelfEdge",
            {transfer(3, {0x100, 0x100}, {{3, 0x100}, {21, 0}}), transfer(0, {0}, {{3, 0x100}})},
            {{}, {0}}},
        // Tile 3 yields (1, 2) before tile 4 yields (0, 2).
        DependencyCase{
            "PredecessorsAscending",
            {transfer(0, {0}, {{4, 0}}), transfer(1, {0}, {{3, 0}}), transfer(3, {0}, {{4, 0}})},
            {{}, {}, {0, 1}}},
        // Tile 2 yields (0, 2) before tile 3 yields (0, 1).
        DependencyCase{"SuccessorsAscending",
                       {transfer(0, {0}, {{2, 0}, {3, 0}}), transfer(1, {0}, {{3, 0}}),
                        transfer(1, {0x1000}, {{2, 0}})},
                       {{}, {0}, {0}}}),
    [](const testing::TestParamInfo<DependencyCase>& instance) { return instance.param.name; });

TEST(SchedulingProblem, NoTransfers) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem problem(none, 8);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_TRUE(problem.successors.empty());
  EXPECT_EQ(problem.tile_work, std::vector<uint64_t>(8, 0));
  EXPECT_EQ(problem.tile_count, 8);
}

TEST(SchedulingProblem, TileWorkCountsEveryOccurrence) {
  PendingTransfer paired = transfer(0, {0}, {{5, 0x1000}}, 256);
  paired.width = ExchangeItemWidth::Paired64;
  paired.partner = 1;
  const PendingTransfer multicast = transfer(2, {0}, {{3, 0}, {4, 0}, {6, 0}}, 10);
  // A loopback destination puts the source tile in the sequence twice.
  const PendingTransfer loopback = transfer(7, {0}, {{7, 0x4000}, {6, 0x100}}, 3);
  const std::vector<PendingTransfer> transfers{paired, multicast, loopback};

  const SchedulingProblem problem(transfers, 8);
  EXPECT_EQ(problem.tile_work, (std::vector<uint64_t>{128, 128, 10, 10, 10, 128, 13, 6}));
  EXPECT_EQ(problem.transfers.data(), transfers.data());
  EXPECT_EQ(problem.transfers.size(), 3u);
}

}  // namespace
}  // namespace vexa
