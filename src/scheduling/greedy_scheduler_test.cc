#include "scheduling/greedy_scheduler.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <random>
#include <stop_token>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/ready_transfer.h"
#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::PreparedPhase;
using testing_support::transfer;

std::vector<size_t> greedy_order(uint16_t tiles, const ExchangeScheduleProblem& problem) {
  const PreparedPhase phase(tiles, problem);
  LoweringResult<MaterializedSchedule> greedy = phase.greedy();
  EXPECT_TRUE(greedy) << greedy.error().to_string();
  return greedy ? greedy->order : std::vector<size_t>{};
}

TEST(GreedyScheduler, OneTransferIsPlacedAtTheEarliestOffset) {
  // One 10-word point-to-point transfer 0 -> 1 on two idle tiles.
  const PreparedPhase phase(2, {1, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}});
  const LoweringResult<MaterializedSchedule> greedy = phase.greedy();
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
  const PreparedPhase phase(snapshot.tile_count, snapshot.phases.at(0));
  const auto until = [&](EncodingValidation validation, const std::stop_token& stop) {
    return greedy_schedule_until(phase.topology, phase.problem, phase.receive.incoming_bases,
                                 phase.receive.incoming_counts, validation, stop);
  };
  for (const EncodingValidation validation :
       {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
    std::stop_source source;
    const std::optional<LoweringResult<MaterializedSchedule>> running =
        until(validation, source.get_token());
    ASSERT_TRUE(running.has_value());
    ASSERT_TRUE(*running) << (*running).error().to_string();
    const LoweringResult<MaterializedSchedule> plain = phase.greedy(validation);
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
      6, {1,
          {transfer(0, 0x100, {{1, 0x1000}}, 800), transfer(1, 0x1000, {{2, 0x100}}, 2000),
           transfer(3, 0x100, {{4, 0x100}}, 50), transfer(3, 0x400, {{5, 0x100}}, 40)}});
  ASSERT_EQ(phase.problem.predecessors[1], DependencyList{0});
  const LoweringResult<MaterializedSchedule> greedy = phase.greedy();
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
      8, {1,
          {transfer(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 256, ExchangeItemWidth::Paired64),
           transfer(1, 0x100, {{6, 0x100}}, 400), transfer(2, 0x100, {{3, 0x100}}, 10)}});
  ASSERT_EQ(phase.transfers[0].partner, 1u);
  const LoweringResult<MaterializedSchedule> greedy = phase.greedy();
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
      4, {1,
          {transfer(0, 0x100, {{1, 0x1000}}, 200), transfer(2, 0x100, {{3, 0x1000}}, 20),
           transfer(1, 0x1000, {{3, 0x1000}}, 16)}});
  ASSERT_EQ(phase.problem.predecessors[2], (DependencyList{0, 1}));
  const LoweringResult<MaterializedSchedule> greedy = phase.greedy();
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
    ASSERT_TRUE(phase.append(schedule, last, 0, 0));
    ASSERT_TRUE(phase.append(schedule, last, 1, 0));
    ASSERT_TRUE(phase.append(schedule, last, 2, not_before));
    EXPECT_EQ(schedule.placements == greedy->placements, not_before == latest) << not_before;
  }
}

// The scheduler's main loop, step by step, on plain vectors: the greatest
// record is found by a scan instead of a heap, which picks the same record
// because every key is unique.
struct ReferenceRun {
  std::vector<size_t> order;
  std::vector<std::optional<TransferPlacement>> placements;
  uint32_t horizon = 0;
  size_t largest_heads = 0;
  size_t rebuilds = 0;
};

// Greater is better: earlier start, more pressure, more destinations, more
// work, lower source, lower index.
auto priority(const ReadyTransfer& r) {
  return std::tuple(-int64_t{r.ready}, r.pressure, r.destinations, r.work, -int32_t{r.source},
                    -static_cast<int64_t>(r.transfer));
}

std::vector<ReadyTransfer>::iterator greatest(std::vector<ReadyTransfer>& records) {
  return std::max_element(records.begin(), records.end(),
                          [](const auto& a, const auto& b) { return priority(a) < priority(b); });
}

// With `refresh_everything` every ready transfer is brought up to date before
// every choice, without groups: the scheduler a lazy refresh is meant to
// approximate.
ReferenceRun reference_greedy(const PreparedPhase& phase, bool refresh_everything) {
  const std::span<const PendingTransfer> transfers = phase.transfers;
  const SchedulingProblem& problem = phase.problem;
  const size_t n = transfers.size();
  MaterializedSchedule schedule(phase.tiles, transfers);
  std::vector<LastTransfers> last(phase.tiles);
  std::vector<uint64_t> remaining = problem.tile_work;
  std::vector<size_t> waiting(n);
  std::vector<uint32_t> dependency_ready(n, 0);
  bool multicast = false;
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = problem.predecessors[i].size();
    multicast = multicast || transfers[i].destinations.size() >= 2;
  }
  auto pressure = [&](size_t t) {
    uint64_t sum = 0;
    for (uint16_t tile : transfers[t].tiles()) sum = saturating_add(sum, remaining[tile]);
    return sum;
  };
  auto start = [&](size_t t) {
    const PendingTransfer& x = transfers[t];
    uint32_t s = std::max(dependency_ready[t], schedule.tile_ready[x.source].send);
    if (x.partner) s = std::max(s, schedule.tile_ready[*x.partner].send);
    for (const PendingDestination& d : x.destinations)
      s = std::max(s, schedule.tile_ready[d.tile].receive);
    return s;
  };
  auto refresh = [&](ReadyTransfer& r) {
    r.ready = start(r.transfer);
    if (multicast) r.pressure = pressure(r.transfer);
  };
  auto make = [&](size_t t, uint32_t ready) {
    return ReadyTransfer{ready,
                         pressure(t),
                         transfers[t].destinations.size(),
                         transfer_work(transfers[t]),
                         transfers[t].source,
                         t};
  };

  // Ready-at-start transfers grouped by source, partner and destination tiles.
  std::vector<std::vector<uint16_t>> signatures;
  std::vector<std::vector<ReadyTransfer>> groups;
  std::vector<std::optional<size_t>> group_of(n);
  std::vector<ReadyTransfer> heads;
  for (size_t i = 0; i < n; ++i) {
    if (waiting[i] != 0) continue;
    if (refresh_everything) {
      heads.push_back(make(i, 0));
      continue;
    }
    const PendingTransfer& t = transfers[i];
    std::vector<uint16_t> signature{t.source, t.partner ? uint16_t(*t.partner + 1) : uint16_t{0}};
    for (const PendingDestination& d : t.destinations) signature.push_back(d.tile);
    const auto g = static_cast<size_t>(std::find(signatures.begin(), signatures.end(), signature) -
                                       signatures.begin());
    if (g == signatures.size()) {
      signatures.push_back(signature);
      groups.emplace_back();
    }
    groups[g].push_back(make(i, 0));
    group_of[i] = g;
  }
  for (std::vector<ReadyTransfer>& group : groups) heads.push_back(*greatest(group));

  ReferenceRun run;
  while (!heads.empty()) {
    run.largest_heads = std::max(run.largest_heads, heads.size());
    std::vector<ReadyTransfer>::iterator top;
    if (refresh_everything) {
      for (ReadyTransfer& r : heads) refresh(r);
      top = greatest(heads);
    } else {
      size_t stale = 0;  // counted from 0 after every placement
      for (;;) {
        top = greatest(heads);
        ReadyTransfer now = *top;
        refresh(now);
        if (now.ready == top->ready && now.pressure == top->pressure) break;
        ++stale;
        const size_t size = heads.size();
        if (size >= 128 && size_t(std::bit_width(size) - 1) * stale >= size) {
          ++run.rebuilds;
          for (ReadyTransfer& r : heads) refresh(r);
          continue;
        }
        *top = now;
      }
    }
    const ReadyTransfer r = *top;
    heads.erase(top);
    const size_t t = r.transfer;
    if (group_of[t]) {
      std::vector<ReadyTransfer>& group = groups[*group_of[t]];
      const auto mine = greatest(group);
      EXPECT_EQ(mine->transfer, t);
      group.erase(mine);
      if (!group.empty()) {
        // The group's next record as stored at setup, offered at r's start.
        ReadyTransfer next = *greatest(group);
        next.ready = r.ready;
        heads.push_back(next);
      }
    }
    const LoweringResult<uint32_t> finish = phase.append(schedule, last, t, dependency_ready[t]);
    EXPECT_TRUE(finish);
    if (!finish) return run;
    if (multicast) {
      for (uint16_t tile : transfers[t].tiles())
        remaining[tile] = saturating_sub(remaining[tile], uint64_t{transfer_work(transfers[t])});
    }
    for (size_t u : problem.successors[t]) {
      dependency_ready[u] = std::max(dependency_ready[u], *finish);
      if (--waiting[u] == 0) heads.push_back(make(u, dependency_ready[u]));
    }
  }
  run.order = schedule.order;
  run.placements = schedule.placements;
  run.horizon = schedule.builder.horizon();
  return run;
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

TEST(GreedyScheduler, LargeReadySetsFollowTheLazyRefreshSteps) {
  // Both phases keep more than 128 records among the ready heads and hit the
  // rebuild rule; the second has no multicast, so pressures never change.
  for (const auto& [seed, multicasts] : {std::pair{2u, true}, std::pair{9u, false}}) {
    const PreparedPhase phase(32, crowded_phase(seed, 32, 200, multicasts));
    size_t edges = 0;
    for (const DependencyList& p : phase.problem.predecessors) edges += p.size();
    ASSERT_GT(edges, 0u);

    const LoweringResult<MaterializedSchedule> greedy = phase.greedy();
    ASSERT_TRUE(greedy) << greedy.error().to_string();
    const ReferenceRun lazy = reference_greedy(phase, false);
    EXPECT_GE(lazy.largest_heads, 128u) << seed;
    EXPECT_GE(lazy.rebuilds, 1u) << seed;
    EXPECT_EQ(greedy->order, lazy.order) << seed;
    EXPECT_EQ(greedy->placements, lazy.placements) << seed;
    EXPECT_EQ(greedy->horizon, lazy.horizon) << seed;

    // Tile readiness can fall when a transfer fills an earlier gap, so a
    // stored record can be too pessimistic and the lazy choice differs from
    // refreshing everything: these phases tell the two apart.
    EXPECT_NE(greedy->order, reference_greedy(phase, true).order) << seed;
  }
}

}  // namespace
}  // namespace vexa
