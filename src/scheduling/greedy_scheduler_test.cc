#include "scheduling/greedy_scheduler.h"

#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "result/schedule_validation.h"
#include "scheduling/improvement_search.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/schedule_strategy.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::given;
using testing_support::transfer;

std::vector<size_t> greedy_order(uint16_t tiles, const ExchangeScheduleProblem& problem) {
  const PreparedPhase phase(given(tiles, problem));
  LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  EXPECT_TRUE(greedy) << greedy.error().to_string();
  return greedy ? greedy->order : std::vector<size_t>{};
}

TEST(GreedyScheduler, OneTransferIsPlacedAtTheEarliestOffset) {
  // One 10-word point-to-point transfer 0 -> 1 on two idle tiles.
  const PreparedPhase phase(given(2, {1, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}}));
  const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->order, std::vector<size_t>{0});
  const ExchangeActivity send{0, ExchangeActivityKind::Send, {140, 150}, 150, 0x1000, 10,
                              1, ExchangeItemWidth::Word32};
  const ExchangeActivity receive{0, ExchangeActivityKind::Receive, {165, 175}, 180, 0x2000, 10,
                                 1, ExchangeItemWidth::Word32};
  EXPECT_EQ(greedy->activities(phase.transfers),
            (std::vector<std::vector<ExchangeActivity>>{{send}, {receive}}));
  EXPECT_EQ(greedy->horizon, 180u);
}

struct TieBreakCase {
  const char* name;
  uint16_t tiles;
  ExchangeScheduleProblem problem;
  std::vector<size_t> order;
};

TEST(GreedyScheduler, TieBreaksBetweenIndependentTransfersOnIdleTiles) {
  // Every transfer can start at cycle 0, so the later keys decide.
  const std::vector<TieBreakCase> cases = {
      // Tiles 2 and 3 carry 40 words of work, tiles 0 and 1 only 20.
      {"more pressure",
       4,
       {1, {transfer(0, 0x100, {{1, 0x100}}, 10), transfer(2, 0x100, {{3, 0x100}}, 20)}},
       {1, 0}},
      // Both carry 30; the multicast has more destinations.
      {"more destinations",
       5,
       {1,
        {transfer(3, 0x100, {{4, 0x100}}, 15), transfer(0, 0x100, {{1, 0x100}, {2, 0x100}}, 10)}},
       {1, 0}},
      // Transfers 0 and 1 both carry 20 (tile 3 also receives transfer 2);
      // transfer 1 moves more words.
      {"more work",
       6,
       {1,
        {transfer(2, 0x100, {{3, 0x100}}, 8), transfer(0, 0x100, {{1, 0x100}}, 10),
         transfer(5, 0x100, {{3, 0x200}}, 4)}},
       {1, 0, 2}},
      {"lower source",
       4,
       {1, {transfer(2, 0x100, {{3, 0x100}}, 10), transfer(0, 0x100, {{1, 0x100}}, 10)}},
       {1, 0}},
      {"lower index",
       3,
       {1, {transfer(0, 0x100, {{1, 0x100}}, 10), transfer(0, 0x200, {{2, 0x100}}, 10)}},
       {0, 1}},
  };
  for (const TieBreakCase& c : cases)
    EXPECT_EQ(greedy_order(c.tiles, c.problem), c.order) << c.name;
}

TEST(GreedyScheduler, AStoppedRunGivesUpAndAStoppableOneMatchesThePlainRun) {
  const ExchangeScheduleSnapshot snapshot = testing_support::golden_snapshot("g6-mixed.json");
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.at(0)));
  const auto until = [&](EncodingValidation validation, const std::stop_token& stop) {
    return greedy_schedule_until(phase.inputs(), validation, stop);
  };
  for (const EncodingValidation validation :
       {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
    std::stop_source source;
    const std::optional<LoweringResult<MaterializedSchedule>> running =
        until(validation, source.get_token());
    ASSERT_TRUE(running.has_value());
    ASSERT_TRUE(*running) << (*running).error().to_string();
    const LoweringResult<MaterializedSchedule> plain = testing_support::greedy(phase, validation);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*running)->order, plain->order);
    EXPECT_EQ((*running)->horizon, plain->horizon);

    source.request_stop();
    EXPECT_FALSE(until(validation, source.get_token()).has_value());
  }
}

TEST(GreedyScheduler, AReadyTransferGoesBeforeOneWaitingForItsPredecessor) {
  // Transfer 1 reads on tile 1 what transfer 0 writes there, and carries by far
  // the most work. Once 0 is placed it could only start at 0's finish, while
  // transfers 2 and 3 (sharing source tile 3) start long before.
  const PreparedPhase phase(
      given(6, {1,
                {transfer(0, 0x100, {{1, 0x1000}}, 800), transfer(1, 0x1000, {{2, 0x100}}, 2000),
                 transfer(3, 0x100, {{4, 0x100}}, 50), transfer(3, 0x400, {{5, 0x100}}, 40)}}));
  ASSERT_EQ(phase.problem.predecessors[1], DependencyList{0});
  const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->order, (std::vector<size_t>{0, 2, 3, 1}));
  const uint32_t predecessor_finish = greedy->placements[0]->finish;
  EXPECT_LT(greedy->placements[3]->start, predecessor_finish);
  EXPECT_GE(greedy->placements[1]->start, predecessor_finish);
}

TEST(GreedyScheduler, APairedTransferWaitsForItsPartnersSendSide) {
  // Transfer 1 keeps tile 1 sending; the paired transfer 0 from tile 0 needs
  // tile 1 (its partner) as well, so the short transfer 2 that can start at
  // once goes first although 0 carries far more work.
  const PreparedPhase phase(
      given(8, {1,
                {transfer(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 256, ExchangeItemWidth::Paired64),
                 transfer(1, 0x100, {{6, 0x100}}, 400), transfer(2, 0x100, {{3, 0x100}}, 10)}}));
  ASSERT_EQ(phase.transfers[0].partner, 1u);
  const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->order, (std::vector<size_t>{1, 2, 0}));
}

TEST(GreedyScheduler, PressureFallsOnlyInAPhaseWithAMulticast) {
  // Transfer 0 (0 -> 1) carries the most work and goes first; it leaves tile
  // 1's send side and tile 5 idle, so transfer 1 (1 -> 5) can still start at 0.
  // Its pressure counted 0's work on tile 1 (60 against transfer 2's 30); once
  // 0 is placed the remaining work gives it 20. Transfer 3 decides whether the
  // phase has a multicast.
  for (const bool multicast : {false, true}) {
    ExchangeScheduleProblem problem{
        1,
        {transfer(0, 0x100, {{1, 0x1000}}, 40), transfer(1, 0x8000, {{5, 0x100}}, 10),
         transfer(6, 0x100, {{7, 0x100}}, 15), transfer(8, 0x100, {{9, 0x100}}, 1)}};
    if (multicast) problem.transfers[3].destinations.push_back({10, 0x100});
    const std::vector<size_t> expected =
        multicast ? std::vector<size_t>{0, 2, 1, 3} : std::vector<size_t>{0, 1, 2, 3};
    EXPECT_EQ(greedy_order(11, problem), expected) << "multicast " << multicast;
  }
}

TEST(GreedyScheduler, ASuccessorStartsAfterTheLatestFinishOfItsPredecessors) {
  // Transfer 2 reads on tile 1 what transfer 0 writes (long) and overwrites on
  // tile 3 what transfer 1 writes (short); 1 is placed after 0 but finishes first.
  const PreparedPhase phase(
      given(4, {1,
                {transfer(0, 0x100, {{1, 0x1000}}, 200), transfer(2, 0x100, {{3, 0x1000}}, 20),
                 transfer(1, 0x1000, {{3, 0x1000}}, 16)}}));
  ASSERT_EQ(phase.problem.predecessors[2], (DependencyList{0, 1}));
  const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  ASSERT_TRUE(greedy);
  ASSERT_EQ(greedy->order, (std::vector<size_t>{0, 1, 2}));
  const uint32_t latest = greedy->placements[0]->finish;
  const uint32_t last_placed = greedy->placements[1]->finish;
  ASSERT_GT(latest, last_placed);
  EXPECT_GE(greedy->placements[2]->start, latest);

  // Replaying the appends by hand: the successor's offer is the largest
  // finish, not the finish of the predecessor placed last.
  for (const uint32_t not_before : {latest, last_placed}) {
    MaterializedSchedule schedule(4, phase.transfers);
    std::vector<LastTransfers> last(4);
    ASSERT_TRUE(testing_support::append(phase, schedule, last, 0, 0));
    ASSERT_TRUE(testing_support::append(phase, schedule, last, 1, 0));
    ASSERT_TRUE(testing_support::append(phase, schedule, last, 2, not_before));
    EXPECT_EQ(schedule.placements == greedy->placements, not_before == latest) << not_before;
  }
}

// Long multicasts crowding four hot receivers (when `multicasts`), short
// point-to-point transfers everywhere, and some transfers that read what an
// earlier one wrote, so that successors join the ready set as the run goes.
ExchangeScheduleProblem crowded_phase(uint32_t seed, uint16_t tiles, size_t count,
                                      bool multicasts) {
  std::mt19937 rng(seed);
  ExchangeScheduleProblem problem{1, {}};
  std::vector<uint32_t> next(tiles, 0x100);
  std::vector<std::vector<uint32_t>> written(tiles);
  const uint16_t hot = 4;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t source = static_cast<uint16_t>(rng() % tiles);
    const bool multicast = multicasts && rng() % 3 == 0;
    const size_t fanout = multicast ? 2 + rng() % 3 : 1;
    const auto words = static_cast<uint32_t>(multicast ? 100 + rng() % 400 : 1 + rng() % 40);
    std::vector<ExchangeScheduleDestination> destinations;
    while (destinations.size() < fanout) {
      const uint16_t tile =
          static_cast<uint16_t>(multicast && rng() % 2 ? rng() % hot : rng() % tiles);
      bool repeated = tile == source;
      for (const ExchangeScheduleDestination& d : destinations)
        repeated = repeated || d.tile == tile;
      if (repeated) continue;
      destinations.push_back({tile, next[tile]});
      written[tile].push_back(next[tile]);
      next[tile] += 4 * words;
      if (next[tile] > 0x70000) next[tile] = 0x100;
    }
    uint32_t address = 0x78000 + 4 * static_cast<uint32_t>(rng() % 1000);
    if (rng() % 6 == 0 && !written[source].empty())
      address = written[source][rng() % written[source].size()];
    problem.transfers.push_back(
        {source, {address}, destinations, words, ExchangeItemWidth::Word32});
  }
  return problem;
}

// The distinct endpoint signatures (source, partner, destination tiles) of
// the transfers ready at the start: the scheduler keeps one record of each
// among its ready heads when the run starts.
size_t start_groups(const PreparedPhase& phase) {
  std::set<std::vector<uint32_t>> signatures;
  for (size_t i = 0; i < phase.transfers.size(); ++i) {
    if (!phase.problem.predecessors[i].empty()) continue;
    const PendingTransfer& t = phase.transfers[i];
    std::vector<uint32_t> signature{t.source, t.partner ? uint32_t{*t.partner} + 1 : 0};
    for (const PendingDestination& d : t.destinations) signature.push_back(d.tile);
    signatures.insert(std::move(signature));
  }
  return signatures.size();
}

// FNV-1a over every placed transfer in order: its index and its placement.
uint64_t schedule_digest(const MaterializedSchedule& schedule) {
  uint64_t hash = 0xcbf29ce484222325u;
  const auto mix = [&](uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (value >> (8 * byte)) & 0xFF;
      hash *= 0x100000001b3u;
    }
  };
  for (const size_t t : schedule.order) {
    const std::optional<TransferPlacement>& p = schedule.placements[t];
    mix(t);
    if (!p) continue;
    mix(p->start);
    mix(p->finish);
    mix(p->bottleneck_tile);
    mix(p->critical_predecessor ? *p->critical_predecessor + 1 : 0);
  }
  return hash;
}

// `count` entries of `order` from `first`, fewer where it ends.
std::vector<size_t> entries(const std::vector<size_t>& order, size_t first, size_t count) {
  std::vector<size_t> part;
  for (size_t i = first; i < order.size() && i < first + count; ++i) part.push_back(order[i]);
  return part;
}

// The greedy schedule of a crowded phase as the scheduler gives it.
struct PinnedRun {
  uint32_t seed;
  size_t transfers;
  bool multicasts;
  /// The first transfers placed.
  std::vector<size_t> leading;
  /// `order[at..]`, where the lazy refresh chooses otherwise than refreshing
  /// every ready record before each choice would.
  size_t at;
  std::vector<size_t> lazy;
  uint32_t horizon;
  /// `schedule_digest` of the whole schedule.
  uint64_t digest;
};

TEST(GreedyScheduler, LargeReadySetsKeepTheirPinnedSchedules) {
  // Every phase starts with more than 128 records among the ready heads and
  // hits the rule that rebuilds the heap after many stale tops; the second
  // has no multicast, so pressures never change. Tile readiness can fall when
  // a transfer fills an earlier gap, so a stored record can be too
  // pessimistic: refreshing every record before each choice swaps the second
  // and third `lazy` entries of each phase. On the third phase the rebuild
  // rule decides the choice as well: without it 108 goes before 273 too.
  // clang-format off
  const PinnedRun runs[] = {
      // seed, transfers, multicasts, leading, at, lazy, horizon, digest
      {2, 200, true, {141, 115, 92, 88, 72, 30, 131, 31}, 100, {166, 119, 59}, 9789,
       0xd92ba0801d0010a3},
      {9, 200, false, {110, 24, 26, 57, 37, 123, 177, 119}, 171, {172, 173, 146}, 518,
       0xc5af4a92da4d6ea8},
      {79, 400, true, {246, 87, 6, 96, 315, 228, 231, 287}, 133, {292, 273, 108}, 17940,
       0x0c4503a056af36bd},
  };
  // clang-format on
  for (const PinnedRun& run : runs) {
    const ExchangeScheduleProblem problem =
        crowded_phase(run.seed, 32, run.transfers, run.multicasts);
    const PreparedPhase phase(given(32, problem));
    size_t edges = 0;
    for (const DependencyList& p : phase.problem.predecessors) edges += p.size();
    ASSERT_GT(edges, 0u) << run.seed;
    EXPECT_GE(start_groups(phase), 128u) << run.seed;

    LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
    ASSERT_TRUE(greedy) << greedy.error().to_string();
    const std::vector<size_t>& order = greedy->order;
    ASSERT_EQ(order.size(), problem.transfers.size()) << run.seed;
    EXPECT_EQ(entries(order, 0, run.leading.size()), run.leading) << run.seed;
    EXPECT_EQ(entries(order, run.at, run.lazy.size()), run.lazy) << run.seed;
    EXPECT_EQ(greedy->horizon, run.horizon) << run.seed;
    EXPECT_EQ(schedule_digest(*greedy), run.digest) << run.seed;

    // The finished schedule passes the independent check of a result.
    const uint32_t horizon = greedy->horizon;
    LoweringResult<ScheduledPhase> finished = phase.finish(ScheduledPending{
        std::move(*greedy), ScheduleStrategy::FullDuplex, 0, horizon, 0, std::nullopt});
    ASSERT_TRUE(finished) << finished.error().to_string();
    const LoweringResult<void> valid =
        validate_exchange_schedule(phase.tile_count, problem, finished->result);
    EXPECT_TRUE(valid) << run.seed << ": " << valid.error().to_string();
  }
}

}  // namespace
}  // namespace vexa
