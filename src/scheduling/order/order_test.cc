#include <algorithm>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/order/matching_wave_order.h"
#include "scheduling/order/neighborhood_order.h"
#include "scheduling/transfer_work.h"

namespace vexa {
namespace {

constexpr ExchangeItemWidth kWord32 = ExchangeItemWidth::Word32;
constexpr ExchangeItemWidth kPaired64 = ExchangeItemWidth::Paired64;

PendingTransfer make_transfer(uint16_t source, std::vector<PendingDestination> destinations,
                              uint32_t words = 1, ExchangeItemWidth width = kWord32,
                              std::optional<uint16_t> partner = std::nullopt) {
  PendingTransfer transfer;
  transfer.source = source;
  transfer.partner = partner;
  transfer.source_addresses = {0};
  transfer.destinations = std::move(destinations);
  transfer.words = words;
  transfer.width = width;
  return transfer;
}

PendingTransfer p2p(uint16_t source, uint16_t destination, uint32_t words = 1) {
  return make_transfer(source, {{destination, 0}}, words);
}

/// A problem filled by hand: the given predecessor lists (none when empty),
/// successors derived from them, and the endpoint work of every tile.
SchedulingProblem problem_of(const std::vector<PendingTransfer>& transfers, uint16_t tile_count,
                             std::vector<std::vector<size_t>> predecessors = {}) {
  SchedulingProblem problem;
  problem.transfers = transfers;
  problem.tile_count = tile_count;
  predecessors.resize(transfers.size());
  problem.predecessors.assign(transfers.size(), {});
  problem.successors.assign(transfers.size(), {});
  for (uint32_t later = 0; later < predecessors.size(); ++later) {
    for (size_t earlier : predecessors[later]) {
      problem.predecessors[later].push_back(static_cast<uint32_t>(earlier));
      problem.successors[earlier].push_back(later);
    }
  }
  for (DependencyList& successors : problem.successors)
    std::sort(successors.begin(), successors.end());
  problem.tile_work.assign(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    transfer.for_each_tile(
        [&](uint16_t tile) { problem.tile_work[tile] += transfer_work(transfer); });
  }
  return problem;
}

std::vector<size_t> iota_order(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// ---------------------------------------------------------------------------
// Matching waves

struct WaveCase {
  std::string name;
  std::vector<PendingTransfer> transfers;
  std::vector<std::vector<size_t>> predecessors;
  std::vector<size_t> reference;
  std::optional<std::vector<size_t>> expected;
};

std::vector<PendingTransfer> fan_out(uint16_t source, uint16_t count) {
  std::vector<PendingTransfer> transfers;
  for (uint16_t i = 1; i <= count; ++i) transfers.push_back(p2p(source, i));
  return transfers;
}

std::vector<WaveCase> wave_cases() {
  std::vector<WaveCase> cases;
  {
    // Senders 4, receivers 10, waves 3: tile 0's degree 9 exceeds 6.
    std::vector<PendingTransfer> transfers = fan_out(0, 9);
    for (uint16_t source : std::initializer_list<uint16_t>{10, 11, 12})
      transfers.push_back(p2p(source, 13));
    cases.push_back(
        {"NineFromTileZeroAndThreeIntoThirteen", transfers, {}, iota_order(12), std::nullopt});
  }
  cases.push_back({"TenFromTileZeroFollowReference",
                   fan_out(0, 10),
                   {},
                   {4, 7, 0, 9, 2, 5, 1, 8, 3, 6},
                   std::vector<size_t>{4, 7, 0, 9, 2, 5, 1, 8, 3, 6}});
  {
    // Degree 6 against waves ceil(8 / 3) = 3 is admitted; degree 7 against
    // ceil(9 / 3) = 3 is not.
    std::vector<PendingTransfer> six = fan_out(0, 6);
    six.push_back(p2p(10, 11));
    six.push_back(p2p(12, 13));
    cases.push_back({"DegreeEqualToTwiceTheWaves",
                     six,
                     {},
                     iota_order(8),
                     std::vector<size_t>{0, 6, 7, 1, 2, 3, 4, 5}});
    std::vector<PendingTransfer> seven = fan_out(0, 7);
    seven.push_back(p2p(10, 11));
    seven.push_back(p2p(12, 13));
    cases.push_back({"DegreeAboveTwiceTheWaves", seven, {}, iota_order(9), std::nullopt});
  }
  const std::vector<PendingTransfer> swaps = {p2p(0, 1), p2p(1, 0), p2p(2, 3), p2p(3, 2)};
  cases.push_back({"FourSwapsFormOneWaveInReferenceOrder",
                   swaps,
                   {},
                   {2, 0, 3, 1},
                   std::vector<size_t>{2, 0, 3, 1}});
  // 1 loses receiver 5 to 0 and waits for the next wave, behind 2.
  cases.push_back({"SharedReceiverSplitsWaves",
                   {p2p(0, 5), p2p(1, 5), p2p(2, 6)},
                   {},
                   {0, 1, 2},
                   std::vector<size_t>{0, 2, 1}});
  cases.push_back({"IndependentPairFollowsReference",
                   {p2p(0, 1), p2p(2, 3)},
                   {},
                   {1, 0},
                   std::vector<size_t>{1, 0}});
  cases.push_back({"DependencyGivesTwoWaves",
                   {p2p(0, 1), p2p(2, 3)},
                   {{}, {0}},
                   {1, 0},
                   std::vector<size_t>{0, 1}});
  cases.push_back({"SameSourceDependency",
                   {p2p(0, 1), p2p(0, 2)},
                   {{}, {0}},
                   {0, 1},
                   std::vector<size_t>{0, 1}});
  // Transfers that wait on each other leave an empty wave.
  cases.push_back({"MutualWaitLeavesEmptyWave",
                   {p2p(0, 1), p2p(2, 3), p2p(4, 5)},
                   {{}, {2}, {1}},
                   {0, 1, 2},
                   std::nullopt});
  cases.push_back({"OddPairedWordCount",
                   {p2p(0, 1), make_transfer(2, {{3, 0}}, 255, kPaired64, 3)},
                   {},
                   {0, 1},
                   std::nullopt});
  cases.push_back({"EvenPairedWordCount",
                   {p2p(0, 1), make_transfer(2, {{4, 0}}, 256, kPaired64, 3)},
                   {},
                   {1, 0},
                   std::vector<size_t>{1, 0}});
  cases.push_back({"TransferWithoutWords", {p2p(0, 1), p2p(2, 3, 0)}, {}, {0, 1}, std::nullopt});
  cases.push_back({"OneTransfer", {p2p(0, 1)}, {}, {0}, std::nullopt});
  cases.push_back(
      {"Multicast", {p2p(0, 1), make_transfer(2, {{3, 0}, {4, 0}})}, {}, {0, 1}, std::nullopt});
  // Without reference positions: tile 3 leads on send work and keeps receiver
  // 2, so 0 -> 1 joins it; the wave puts the larger work (4 words) first.
  cases.push_back({"WaveByWorkWithoutPositions",
                   {p2p(0, 1, 2), p2p(0, 2, 1), p2p(3, 2, 4)},
                   {},
                   {},
                   std::vector<size_t>{2, 0, 1}});
  // Tile 0's list puts 0 -> 2 first: tile 2 still expects the 5 items of the
  // waiting transfer 2.
  cases.push_back({"ReadyListByRemainingReceiveWork",
                   {p2p(0, 1), p2p(0, 2), p2p(3, 2, 5), p2p(4, 5)},
                   {{}, {}, {3}, {}},
                   {},
                   std::vector<size_t>{1, 3, 2, 0}});
  // Without positions the sender with more remaining send work (tile 1) picks
  // first and takes the shared receiver.
  cases.push_back({"SenderByRemainingSendWork",
                   {p2p(1, 2, 4), p2p(0, 2, 2)},
                   {},
                   {},
                   std::vector<size_t>{0, 1}});
  // Tile 0 first takes receiver 10; the second phase finds the path
  // 1 -> 10 (held by 0) then 0 -> 11, so the first wave is {2, 1}.
  cases.push_back({"AugmentingPathThroughMatchedSender",
                   {p2p(0, 10), p2p(0, 11), p2p(1, 10)},
                   {},
                   {0, 2, 1},
                   std::vector<size_t>{2, 1, 0}});
  // Both {0, 3} and {1, 2} are maximum. In the first phase tile 1 may not go
  // through tile 0 (same layer), so it takes 11 directly: the first wave is
  // {0, 3}.
  cases.push_back({"LayersDecideTheMaximumMatching",
                   {p2p(0, 10), p2p(0, 11), p2p(1, 10), p2p(1, 11)},
                   {},
                   {0, 1, 2, 3},
                   std::vector<size_t>{0, 3, 1, 2}});
  // After the first phase tiles 3, 0 and 2 hold 4, 7 and 5 and tile 1 is free.
  // The breadth-first pass reaches free receiver 8 from tile 0 (layer 1) but
  // goes on until tile 3 has layer 3, so the one augmenting path
  // 1 -> 7, 0 -> 5, 2 -> 4, 3 -> 8 rematches every tile: wave {2, 4, 1, 5}.
  cases.push_back(
      {"BreadthFirstPassRunsUntilQueueIsEmpty",
       {p2p(2, 5), p2p(2, 4), p2p(1, 7), p2p(0, 7), p2p(0, 5), p2p(3, 8), p2p(0, 8), p2p(3, 4)},
       {},
       {7, 3, 2, 0, 4, 1, 5, 6},
       std::vector<size_t>{2, 4, 1, 5, 7, 3, 0, 6}});
  return cases;
}

void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }

class MatchingWaveOrderTest : public testing::TestWithParam<WaveCase> {};

TEST_P(MatchingWaveOrderTest, ProposesOrder) {
  const WaveCase& c = GetParam();
  const SchedulingProblem problem = problem_of(c.transfers, 16, c.predecessors);
  EXPECT_EQ(point_to_point_matching_wave_order(c.transfers, problem, c.reference), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchingWaveOrderTest, testing::ValuesIn(wave_cases()),
                         [](const testing::TestParamInfo<WaveCase>& instance) {
                           return instance.param.name;
                         });

// A failed search gives up on its sender for the rest of the phase; a
// successful one keeps the layer so a later search may still pass through.
TEST(AugmentReadyMatching, OnlyFailureMarksSenderUnreached) {
  // Tile 0 wants receiver 5, held by tile 1 one layer deeper; tile 1 can move
  // to 6 when 6 is free.
  const std::vector<PendingTransfer> transfers = {p2p(0, 5), p2p(1, 5), p2p(1, 6), p2p(2, 6)};
  std::vector<std::vector<size_t>> ready(8);
  ready[0] = {0};
  ready[1] = {1, 2};
  for (bool six_is_free : {true, false}) {
    std::vector<std::optional<size_t>> sender_match(8);
    std::vector<std::optional<uint16_t>> receiver_match(8);
    std::vector<size_t> layers(8, kUnreachedLayer);
    sender_match[1] = 1;
    receiver_match[5] = 1;
    if (!six_is_free) {
      sender_match[2] = 3;
      receiver_match[6] = 2;  // tile 2 is unreached: no path through it
    }
    layers[0] = 0;
    layers[1] = 1;
    const bool found =
        augment_ready_matching(0, transfers, ready, sender_match, receiver_match, layers);
    EXPECT_EQ(found, six_is_free);
    if (six_is_free) {
      EXPECT_EQ(sender_match[0], std::optional<size_t>(0));
      EXPECT_EQ(sender_match[1], std::optional<size_t>(2));
      EXPECT_EQ(receiver_match[5], std::optional<uint16_t>(0));
      EXPECT_EQ(receiver_match[6], std::optional<uint16_t>(1));
      EXPECT_EQ(layers[0], 0u);
      EXPECT_EQ(layers[1], 1u);
      continue;
    }
    EXPECT_EQ(sender_match[0], std::nullopt);
    EXPECT_EQ(sender_match[1], std::optional<size_t>(1));
    EXPECT_EQ(layers[0], kUnreachedLayer);
    EXPECT_EQ(layers[1], kUnreachedLayer);
  }
}

TEST(MatchingWaveOrder, ChainedRoundsBecomeWaves) {
  // Four rounds in which every tile sends once and receives once, each round
  // chained to the previous one per source: every round becomes one wave.
  std::vector<PendingTransfer> transfers;
  std::vector<std::vector<size_t>> predecessors;
  for (uint16_t round = 0; round < 4; ++round) {
    for (uint16_t source = 0; source < 8; ++source) {
      transfers.push_back(
          p2p(source, static_cast<uint16_t>((source + 1 + 2 * round) % 8), 1 + source));
      predecessors.push_back(round == 0 ? std::vector<size_t>{}
                                        : std::vector<size_t>{transfers.size() - 9});
    }
  }
  const SchedulingProblem problem = problem_of(transfers, 8, predecessors);
  std::vector<size_t> reference = iota_order(transfers.size());
  std::reverse(reference.begin(), reference.end());
  const std::optional<std::vector<size_t>> order =
      point_to_point_matching_wave_order(transfers, problem, reference);
  ASSERT_TRUE(order.has_value());
  std::vector<size_t> position(transfers.size(), transfers.size());
  for (size_t i = 0; i < order->size(); ++i) position[(*order)[i]] = i;
  for (size_t i = 0; i < transfers.size(); ++i) {
    ASSERT_LT(position[i], transfers.size());
    for (size_t earlier : predecessors[i]) EXPECT_LT(position[earlier], position[i]);
  }
  // Each round is one perfect matching, released only by the previous round,
  // and inside the wave the reversed reference puts the last source first.
  for (size_t i = 0; i < order->size(); ++i) EXPECT_EQ((*order)[i], i / 8 * 8 + 7 - i % 8);
}

// ---------------------------------------------------------------------------
// Critical-neighbourhood repair

TEST(RepairReady, OrderComparesFieldByField) {
  struct Case {
    const char* name;
    RepairReady greater;
    RepairReady smaller;
  };
  const Case cases[] = {
      {"SmallerBucket", {.bucket = 0, .start = 9}, {.bucket = 1, .start = 0}},
      {"SmallerStart", {.start = 3, .continuations = 0}, {.start = 4, .continuations = 5}},
      {"MoreContinuations",
       {.continuations = 1, .selected = false},
       {.continuations = 0, .selected = true}},
      {"Selected", {.selected = true, .pressure = 0}, {.selected = false, .pressure = 99}},
      {"MorePressure", {.pressure = 5, .position = 9}, {.pressure = 4, .position = 0}},
      {"SmallerPosition", {.position = 2, .transfer = 9}, {.position = 3, .transfer = 0}},
      {"SmallerTransfer", {.transfer = 1}, {.transfer = 2}},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.greater, c.smaller) << c.name;
    EXPECT_LT(c.smaller, c.greater) << c.name;
  }
  EXPECT_EQ(RepairReady{.transfer = 3} <=> RepairReady{.transfer = 3}, std::strong_ordering::equal);
}

TEST(CriticalPath, FollowsCriticalPredecessors) {
  using Placements = std::vector<std::optional<TransferPlacement>>;
  const auto placed = [](uint32_t finish, std::optional<size_t> predecessor = std::nullopt) {
    return std::optional<TransferPlacement>(
        TransferPlacement{.critical_predecessor = predecessor, .finish = finish});
  };
  struct Case {
    const char* name;
    Placements placements;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"EqualFinishLargerIndexWins", {placed(50), placed(50), placed(30)}, {0, 1, 0}},
      {"Chain", {placed(40, 2), placed(10), placed(20), placed(50, 0)}, {1, 0, 1, 1}},
      {"StopsAtMarked", {placed(40, 1), placed(30, 0)}, {1, 1}},
      {"UnplacedPredecessorEndsPath", {std::nullopt, placed(10, 0), placed(5)}, {1, 1, 0}},
      {"NothingPlaced", {std::nullopt, std::nullopt}, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(critical_path(c.placements), c.expected) << c.name;
}

TEST(CriticalNeighborhood, WidensBySquareRootOfTileList) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<size_t> order;
    std::vector<uint8_t> critical;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;
  // Tile 0 lists 4 transfers; r = 2 around index 0 adds indices 0 to 2.
  cases.push_back({"ListOfFour", fan_out(0, 4), iota_order(4), {1, 0, 0, 0}, {1, 1, 1, 0}});
  // Tile 0 lists 9 transfers in the order 3..8, 0..2; r = 3 around index 4
  // (transfer 7) adds indices 1 to 7.
  cases.push_back({"ListOfNineInScheduleOrder",
                   fan_out(0, 9),
                   {3, 4, 5, 6, 7, 8, 0, 1, 2},
                   {0, 0, 0, 0, 0, 0, 0, 1, 0},
                   {1, 1, 0, 0, 1, 1, 1, 1, 1}});
  // Transfer 1 both sends from and lands on tile 0, so tile 0 lists it twice:
  // (0, 1, 1, 2, 3, 4), r = 2, and index 0 reaches index 2 (transfer 1 again).
  std::vector<PendingTransfer> loopback = fan_out(0, 5);
  loopback[1].destinations = {{0, 0x4000}, {9, 0}};
  cases.push_back(
      {"RepeatedTileCountsTwice", loopback, iota_order(5), {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}});
  // A critical transfer missing from the order is still in the neighbourhood.
  cases.push_back({"CriticalOutsideOrder", fan_out(0, 3), {0, 1}, {0, 0, 1}, {0, 0, 1}});
  for (const Case& c : cases) {
    EXPECT_EQ(critical_neighborhood(c.transfers, 16, c.order, c.critical), c.expected) << c.name;
  }
}

TEST(RepairGroupIndices, GroupsByEndpointSignature) {
  const std::vector<PendingTransfer> transfers = {
      make_transfer(0, {{2, 0x100}, {3, 0x100}}),
      make_transfer(4, {{1, 0}}),
      make_transfer(0, {{3, 0x200}, {2, 0x800}}),  // same tiles, other order
      make_transfer(0, {{2, 0}, {3, 0}}, 256, kPaired64, 1),
      make_transfer(0, {{2, 0}}),
      make_transfer(0, {{3, 0x40}, {2, 0x40}}, 256, kPaired64, 1),
  };
  EXPECT_EQ(repair_group_indices(transfers), (std::vector<size_t>{0, 1, 0, 2, 3, 2}));
}

/// Placements whose critical path runs through every transfer, so the whole
/// phase is the neighbourhood.
std::vector<std::optional<TransferPlacement>> chain_placements(size_t n) {
  std::vector<std::optional<TransferPlacement>> placements(n);
  for (size_t i = 0; i < n; ++i) {
    placements[i] = TransferPlacement{
        .critical_predecessor = i == 0 ? std::nullopt : std::optional<size_t>(i - 1),
        .finish = static_cast<uint32_t>(i + 1)};
  }
  return placements;
}

TEST(CriticalNeighborhoodOrder, BucketsBoundHowFarTransfersMove) {
  // q = 3 for ten transfers: buckets {0..2}, {3..5}, {6..8}, {9}. All send
  // from tile 0, so inside a bucket the neighbourhood (5..9, around critical
  // transfer 8) goes first, then the larger work; 9 with 100 words stays last.
  const uint32_t words[] = {1, 5, 3, 2, 9, 4, 7, 1, 8, 100};
  std::vector<PendingTransfer> transfers;
  for (uint16_t i = 0; i < 10; ++i) transfers.push_back(p2p(0, i + 1, words[i]));
  const SchedulingProblem problem = problem_of(transfers, 16);
  std::vector<std::optional<TransferPlacement>> placements(10);
  for (size_t i = 0; i < 10; ++i)
    placements[i] = TransferPlacement{.critical_predecessor = std::nullopt,
                                      .finish = static_cast<uint32_t>(10 * i)};
  placements[8]->finish = 1000;
  EXPECT_EQ(critical_neighborhood_order(transfers, problem, iota_order(10), placements),
            (std::vector<size_t>{1, 2, 0, 5, 4, 3, 8, 6, 7, 9}));
}

TEST(CriticalNeighborhoodOrder, AddressContinuationInSameBucket) {
  // Nine transfers of 4 words from tile 0 to tile 1, one group, q = 3. After
  // transfer 0 (0x100) tile 1 expects 0x110 next.
  struct Case {
    const char* name;
    std::vector<uint32_t> addresses;
    std::vector<std::vector<size_t>> predecessors;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {"ContinuationBeatsFirstCandidate",
       {0x100, 0x400, 0x110, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000},
       {},
       {0, 2, 1, 3, 4, 5, 6, 7, 8}},
      {"ContinuationInLaterBucketIgnored",
       {0x100, 0x400, 0x500, 0x110, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000},
       {},
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      // 2 waits for 1, so 0x110 is not continued at once; later 5 continues 3
      // (0x2000 + 16) ahead of 4.
      {"ContinuationNotReadyIgnored",
       {0x100, 0x400, 0x110, 0x2000, 0x3000, 0x2010, 0x5000, 0x6000, 0x7000},
       {{}, {}, {1}},
       {0, 1, 2, 3, 5, 4, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    std::vector<PendingTransfer> transfers;
    for (uint32_t address : c.addresses) transfers.push_back(make_transfer(0, {{1, address}}, 4));
    const SchedulingProblem problem = problem_of(transfers, 2, c.predecessors);
    EXPECT_EQ(critical_neighborhood_order(transfers, problem, iota_order(9), chain_placements(9)),
              c.expected)
        << c.name;
  }
}

TEST(CriticalNeighborhoodOrder, GivesUpWithCurrentOrder) {
  // Five transfers from tile 0, q = 2: with room to work, transfer 1's larger
  // work moves it ahead of 0 in bucket 0.
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<size_t> expected;
  };
  const auto from_zero = [](std::vector<uint32_t> words) {
    std::vector<PendingTransfer> transfers;
    for (uint16_t i = 0; i < words.size(); ++i) transfers.push_back(p2p(0, i + 1, words[i]));
    return transfers;
  };
  std::vector<Case> cases;
  cases.push_back({"Repairs", from_zero({1, 2, 3, 3, 3}), {1, 0, 2, 3, 4}});
  cases.push_back(
      {"LargestByteCountableWords", from_zero({1, 1073741823, 3, 3, 3}), {1, 0, 2, 3, 4}});
  cases.push_back({"WordsBeyondByteCount", from_zero({1, 1073741824, 3, 3, 3}), {0, 1, 2, 3, 4}});
  std::vector<PendingTransfer> paired = from_zero({1, 2, 3, 3, 3});
  paired[1] = make_transfer(0, {{2, 0}}, 2147483646, kPaired64, 9);  // work fits, bytes do not
  cases.push_back({"PairedWordsBeyondByteCount", paired, {0, 1, 2, 3, 4}});
  // Starts add up on tile 0: 4 x 1073741823 - 1 + 1 fits 32 bits, one more
  // such transfer does not.
  cases.push_back({"StartPlusWorkFits",
                   from_zero({1073741822, 1073741823, 1073741823, 1073741823, 1}),
                   {1, 0, 2, 3, 4}});
  cases.push_back({"StartPlusWorkOverflows",
                   from_zero({1073741822, 1073741823, 1073741823, 1073741823, 1073741823}),
                   {0, 1, 2, 3, 4}});
  for (const Case& c : cases) {
    const SchedulingProblem problem = problem_of(c.transfers, 16);
    EXPECT_EQ(critical_neighborhood_order(c.transfers, problem, iota_order(5), chain_placements(5)),
              c.expected)
        << c.name;
  }
}

TEST(CriticalNeighborhoodOrder, NeighborhoodOfOneKeepsOrder) {
  // Critical transfer 3 alone on its tiles: nothing to repair. Once transfer 2
  // shares tile 7 with it the neighbourhood holds two and bucket 0 reorders by
  // pressure.
  std::vector<PendingTransfer> transfers = {p2p(0, 1, 1), p2p(2, 3, 5), p2p(4, 5, 1), p2p(6, 7, 1)};
  std::vector<std::optional<TransferPlacement>> placements(4);
  for (size_t i = 0; i < 4; ++i)
    placements[i] = TransferPlacement{.critical_predecessor = std::nullopt,
                                      .finish = static_cast<uint32_t>(10 * (i + 1))};
  const std::vector<size_t> order = {0, 1, 2, 3};
  EXPECT_EQ(critical_neighborhood_order(transfers, problem_of(transfers, 8), order, placements),
            order);
  transfers[2] = p2p(4, 7, 1);
  EXPECT_EQ(critical_neighborhood_order(transfers, problem_of(transfers, 8), order, placements),
            (std::vector<size_t>{1, 0, 2, 3}));
}

TEST(CriticalNeighborhoodOrder, SingleTransferKeepsOrder) {
  const std::vector<PendingTransfer> transfers = {p2p(0, 1, 3)};
  const std::vector<size_t> order = {0};
  EXPECT_EQ(
      critical_neighborhood_order(transfers, problem_of(transfers, 2), order, chain_placements(1)),
      order);
}

TEST(CriticalNeighborhoodOrder, SuccessorsWaitForPredecessors) {
  // Transfer 4 would lead bucket 0 by pressure but depends on 3, which sits in
  // the last bucket; it is listed right after 3.
  std::vector<PendingTransfer> transfers = {p2p(0, 1, 1), p2p(2, 3, 1), p2p(4, 5, 1), p2p(6, 7, 1),
                                            p2p(6, 9, 50)};
  const std::vector<size_t> order = {4, 0, 1, 2, 3};  // ignores the dependency on purpose
  const SchedulingProblem problem = problem_of(transfers, 10, {{}, {}, {}, {}, {3}});
  EXPECT_EQ(critical_neighborhood_order(transfers, problem, order, chain_placements(5)),
            (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace vexa
