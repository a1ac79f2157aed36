/*
 * Runs phases through the cache twice or more, altering addresses, tiles or validity in between,
 * and checks whether the second run replays or optimizes. Three signs tell them apart: the
 * `reused` flag, the events on the reuse target, and the identity of the stored recipe. Identity
 * works because each full optimization stores a newly allocated recipe while a replay stores none.
 * Tests hold on to the earlier recipe pointer, which also keeps that recipe alive for comparison
 * after it is replaced.
 */
#include "scheduling/reuse/schedule_cache.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "result/schedule_validation.h"
#include "scheduling/lower_bound.h"
#include "scheduling/scheduling_options.h"
#include "support/event.h"
#include "support/siphash.h"
#include "testing/capturing_event_sink.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};

using testing_support::golden_snapshot;
using testing_support::pending;
using testing_support::transfer;

// These two literals repeat the cache's own event target and message, so rewording the event there
// means changing them here.
constexpr std::string_view kReuseTarget = "vexa_codegen::exchange::reuse";
constexpr const char* kReused = "reused exchange optimization after validating relocated rows";

// Filters by target as well as level, so events from other parts of scheduling do not disturb the
// counts; emission order is kept.
std::vector<Event> reuse_events(const CapturingEventSink& sink, EventLevel level) {
  std::vector<Event> out;
  for (const Event& e : sink.events)
    if (e.target == kReuseTarget && e.level == level) out.push_back(e);
  return out;
}

// The first phase of the pairable example: width selection pairs its
// multicasts (11941 cycles against 20389 with ordinary transfers).
struct PairableFixture {
  // Declared first because members initialize in declaration order and the two below read from it.
  ExchangeScheduleSnapshot snapshot = golden_snapshot("g4-pairable.json");
  uint16_t tiles = snapshot.tile_count;
  ExchangeScheduleProblem problem = snapshot.phases.at(0);
};

// Takes the problem by value, so the caller's copy keeps its addresses. Sources and destinations
// move by the same offset, which preserves the distances between them.
ExchangeScheduleProblem relocated(ExchangeScheduleProblem problem, uint32_t by) {
  for (ExchangeScheduleTransfer& t : problem.transfers) {
    for (uint32_t& a : t.source_addresses) a += by;
    for (ExchangeScheduleDestination& d : t.destinations) d.address += by;
  }
  return problem;
}

TEST(ScheduleCache, TheFirstRunStoresARecipeThatTheSecondReplays) {
  const PairableFixture f;
  // The lookups below use the literal phase 1, so the fixture has to agree.
  ASSERT_EQ(f.problem.phase, 1u);
  ExchangeScheduleCache cache;
  EXPECT_EQ(cache.recipe(1), nullptr);

  CapturingEventSink sink;
  const auto first = cache.schedule_problem(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto& [scheduled_problem, phase] = *first;
  EXPECT_FALSE(phase.reused);
  EXPECT_EQ(phase.horizon, 11941u);
  // Checked between the runs: the same sink also watches the second run, whose replay does emit an
  // Info event.
  EXPECT_TRUE(reuse_events(sink, EventLevel::Info).empty());
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(1);
  ASSERT_NE(recipe, nullptr);
  // The fingerprint is that of the ordinary transfers, although some of them end up paired.
  EXPECT_EQ(recipe->fingerprint, shape_fingerprint(f.tiles, pending(f.problem, f.tiles)));
  ASSERT_EQ(recipe->widths.size(), f.problem.transfers.size());
  EXPECT_EQ(recipe->rows.size(), f.tiles);
  // Sorting a copy shows the order to be a permutation: {2, 0, 1} becomes {0, 1, 2}, while a
  // duplicate such as {0, 0, 2} fails at index 1.
  std::vector<size_t> sorted = recipe->order;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);

  // The scheduled problem is the problem as scheduled: the paired transfers
  // appear as such, and the result validates against it.
  EXPECT_EQ(scheduled_problem.phase, 1u);
  ASSERT_EQ(scheduled_problem.transfers.size(), f.problem.transfers.size());
  size_t paired = 0;
  for (size_t i = 0; i < recipe->widths.size(); ++i) {
    EXPECT_EQ(scheduled_problem.transfers[i].width, recipe->widths[i]);
    paired += recipe->widths[i] == ExchangeItemWidth::Paired64;
  }
  // Without at least one paired transfer, the replay below would not exercise the rebuilding of
  // paired forms.
  EXPECT_GT(paired, 0u);
  EXPECT_TRUE(validate_exchange_schedule(f.tiles, scheduled_problem, phase));

  const auto second = cache.schedule_problem(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(second) << second.error().to_string();
  const PhysicalExchangePhase& replayed = second->second;
  EXPECT_TRUE(replayed.reused);
  EXPECT_EQ(replayed.horizon, phase.horizon);
  // A replay schedules one given order and searches no further, so its first horizon is also its
  // last and the improvement count is 0.
  EXPECT_EQ(replayed.initial_horizon, replayed.horizon);
  EXPECT_EQ(replayed.neighborhood_improvements, 0u);
  EXPECT_EQ(replayed.endpoint_lower_bound, phase.endpoint_lower_bound);
  // The addresses are unchanged here, so even the complete programs agree, not just their cleared
  // rows.
  EXPECT_EQ(replayed.programs, phase.programs);
  EXPECT_EQ(second->first, scheduled_problem);
  EXPECT_EQ(cache.recipe(1), recipe);  // the replay leaves the recipe alone
  const std::vector<Event> infos = reuse_events(sink, EventLevel::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, kReused);
  EXPECT_EQ(infos[0].fields, (std::vector<EventField>{{"phase", "1"}}));
  EXPECT_TRUE(reuse_events(sink, EventLevel::Debug).empty());
}

TEST(ScheduleCache, AReplayReportsItselfAsReused) {
  const PairableFixture f;
  ExchangeScheduleCache cache;
  // Stores the recipe through one entry point so that `select` can replay it through another; both
  // must compute the same fingerprint for the phase.
  ASSERT_TRUE(cache.schedule_problem(f.tiles, f.problem, kOneCpu));
  const LoweringResult<PreparedPhase> prepared =
      prepare_phase(f.tiles, f.problem, TransferWidths::Chosen);
  ASSERT_TRUE(prepared);
  const LoweringResult<PhaseSchedule> selected =
      cache.select(*prepared, kOneCpu, FinishedBuilder::Kept);
  ASSERT_TRUE(selected);
  const ScheduledPending& scheduled = selected->scheduled;
  const PreparedPhase& placed = selected->phase();
  EXPECT_EQ(scheduled.strategy, ScheduleStrategy::Reused);
  EXPECT_EQ(scheduled.neighborhood_improvements, 0u);
  EXPECT_EQ(scheduled.initial_horizon, scheduled.schedule.horizon);
  // The bound is computed over the placed transfers, with the replayed widths, rather than over
  // the ordinary ones the phase was prepared from.
  EXPECT_EQ(scheduled.endpoint_lower_bound, endpoint_work_lower_bound(placed.transfers, f.tiles));
  EXPECT_EQ(scheduled.schedule.order, cache.recipe(1)->order);
  EXPECT_EQ(placed.receive, receive_configuration(placed.transfers, f.tiles).value());
  // The replayed widths are prepared on the phase's own topology.
  EXPECT_EQ(placed.shared_topology, prepared->shared_topology);
}

TEST(ScheduleCache, RelocatedAddressesKeepTheFingerprint) {
  const PairableFixture f;
  ExchangeScheduleCache cache;
  const auto first = cache.schedule_problem(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(first);
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(1);

  // Moved by whole memory elements: the same hazards and timing, other addresses.
  const ExchangeScheduleProblem moved = relocated(f.problem, 0x10000);
  EXPECT_EQ(shape_fingerprint(f.tiles, pending(moved, f.tiles)), recipe->fingerprint);
  // Created after the first run, so it holds events of the relocated run alone.
  CapturingEventSink sink;
  const auto replayed = cache.schedule_problem(f.tiles, moved, kOneCpu);
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  EXPECT_TRUE(replayed->second.reused);
  // The complete programs carry the new addresses and must differ; the acceptance check passes
  // because it compares rows with the addresses cleared.
  EXPECT_NE(replayed->second.programs, first->second.programs);
  EXPECT_EQ(replayed->second.horizon, first->second.horizon);
  EXPECT_EQ(cache.recipe(1), recipe);
  EXPECT_EQ(reuse_events(sink, EventLevel::Info).size(), 1u);
  // Validated against the problem returned by this run, which holds the moved addresses and the
  // replayed widths.
  EXPECT_TRUE(validate_exchange_schedule(f.tiles, replayed->first, replayed->second));
}

TEST(ScheduleCache, RelocatedRowsThatNoLongerMatchAreOptimizedAfresh) {
  // Transfer 1 receives into tile 0 while transfer 0 still reads tile 0. Moved
  // into the element transfer 0 reads, the receive has to wait, the rows
  // change, and the phase is optimized again.
  const ExchangeScheduleProblem apart{
      3,
      {transfer(0, 0x78000, {{1, 0x100}, {2, 0x100}}, 400), transfer(3, 0x100, {{0, 0x100}}, 300)}};
  ExchangeScheduleProblem close = apart;
  // 0x7A000 lies 0x2000 bytes above the source address 0x78000, while 400 words of 4 bytes span
  // just 0x640. The ranges do not overlap; the conflict comes from sharing a memory element.
  close.transfers[1].destinations[0].address = 0x7A000;
  ExchangeScheduleCache cache;
  const auto first = cache.schedule_problem(4, apart, kOneCpu);
  ASSERT_TRUE(first);
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(3);
  // Equal fingerprints guarantee that the recipe is tried, so the rejection has to come from the
  // replay itself.
  ASSERT_EQ(shape_fingerprint(4, pending(close, 4)), recipe->fingerprint);

  CapturingEventSink sink;
  const auto again = cache.schedule_problem(4, close, kOneCpu);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second.reused);
  // The receive that now waits lengthens the phase, which confirms that the move really changed
  // the timing.
  EXPECT_GT(again->second.horizon, first->second.horizon);
  EXPECT_NE(cache.recipe(3), recipe);
  EXPECT_NE(cache.recipe(3)->rows, recipe->rows);
  // No Debug event means no step of the replay reported an error, and no Info event means it was
  // not accepted: the row comparison declined it silently.
  EXPECT_TRUE(reuse_events(sink, EventLevel::Debug).empty());
  EXPECT_TRUE(reuse_events(sink, EventLevel::Info).empty());
}

TEST(ScheduleCache, AChangedDestinationTileOptimizesAfresh) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g1-small-mixed.json");
  ASSERT_FALSE(snapshot.phases.empty());
  const ExchangeScheduleProblem& problem = snapshot.phases[0];
  ExchangeScheduleCache cache;
  ASSERT_TRUE(cache.schedule_problem(snapshot.tile_count, problem, kOneCpu));
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(problem.phase);

  // Point the first destination of the first transfer at another tile.
  ExchangeScheduleProblem changed = problem;
  ExchangeScheduleTransfer& t = changed.transfers[0];
  // Picks the lowest tile that is neither the source nor already a destination, so the transfer
  // stays well formed and its list lengths stay equal. Only one tile number differs from the
  // stored shape.
  for (uint16_t tile = 0; tile < snapshot.tile_count; ++tile) {
    const bool taken = tile == t.source || std::any_of(t.destinations.begin(), t.destinations.end(),
                                                       [&](const ExchangeScheduleDestination& d) {
                                                         return d.tile == tile;
                                                       });
    if (taken) continue;
    t.destinations[0].tile = tile;
    break;
  }
  // If every tile were taken the loop would change nothing; this stops the test there instead of
  // letting it go on with the original problem.
  ASSERT_NE(changed, problem);
  const uint64_t fingerprint =
      shape_fingerprint(snapshot.tile_count, pending(changed, snapshot.tile_count));
  ASSERT_NE(fingerprint, recipe->fingerprint);

  CapturingEventSink sink;
  const auto result = cache.schedule_problem(snapshot.tile_count, changed, kOneCpu);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->second.reused);
  // A fingerprint mismatch is settled before any replay starts, so nothing is logged.
  EXPECT_TRUE(reuse_events(sink, EventLevel::Debug).empty());
  ASSERT_NE(cache.recipe(problem.phase), recipe);
  EXPECT_EQ(cache.recipe(problem.phase)->fingerprint, fingerprint);
}

TEST(ScheduleCache, APairedDestinationOffEightBytesOptimizesAfresh) {
  const PairableFixture f;
  ExchangeScheduleCache cache;
  ASSERT_TRUE(cache.schedule_problem(f.tiles, f.problem, kOneCpu));
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(1);
  // Looks up a transfer the first run paired instead of assuming an index, since the choice
  // belongs to width selection.
  const auto paired =
      std::find(recipe->widths.begin(), recipe->widths.end(), ExchangeItemWidth::Paired64);
  ASSERT_NE(paired, recipe->widths.end());
  const size_t index = static_cast<size_t>(paired - recipe->widths.begin());

  ExchangeScheduleProblem moved = f.problem;
  // Four bytes keep the address word-aligned but take it off a multiple of eight: 0x100 would
  // become 0x104.
  moved.transfers[index].destinations[0].address += 4;
  ASSERT_EQ(shape_fingerprint(f.tiles, pending(moved, f.tiles)), recipe->fingerprint);

  CapturingEventSink sink;
  const auto result = cache.schedule_problem(f.tiles, moved, kOneCpu);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->second.reused);
  // A transfer without a paired form is an obstacle rather than an error, so the replay gives up
  // without an event.
  EXPECT_TRUE(reuse_events(sink, EventLevel::Debug).empty());
  EXPECT_TRUE(reuse_events(sink, EventLevel::Info).empty());
  ASSERT_NE(cache.recipe(1), recipe);
  // The fresh recipe records the narrower width for the moved transfer, so the next run with this
  // shape replays that choice.
  EXPECT_EQ(cache.recipe(1)->widths[index], ExchangeItemWidth::Word32);
  EXPECT_EQ(result->first.transfers[index].width, ExchangeItemWidth::Word32);
}

TEST(ScheduleCache, InputErrorsLeaveTheCacheAlone) {
  const ExchangeScheduleSnapshot paired = golden_snapshot("g3-paired.json");
  ASSERT_FALSE(paired.phases.empty());
  const ExchangeScheduleProblem& capture = paired.phases[0];
  // Shares the phase number of the paired capture, so the refused call below addresses the very
  // entry this one fills.
  const ExchangeScheduleProblem ordinary{capture.phase, {transfer(0, 0x100, {{1, 0x200}}, 8)}};

  ExchangeScheduleCache cache;
  const auto refused = cache.schedule_problem(paired.tile_count, capture, kOneCpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExchangeLoweringError::invalid_snapshot(
                                 "width selection requires an ordinary-transfer capture"));
  EXPECT_EQ(cache.recipe(capture.phase), nullptr);

  ASSERT_TRUE(cache.schedule_problem(paired.tile_count, ordinary, kOneCpu));
  const std::shared_ptr<const ScheduleRecipe> recipe = cache.recipe(capture.phase);
  ASSERT_NE(recipe, nullptr);
  // The refusal is repeated with a recipe present: the stored entry must be neither used for the
  // invalid input nor overwritten.
  EXPECT_FALSE(cache.schedule_problem(paired.tile_count, capture, kOneCpu));
  EXPECT_EQ(cache.recipe(capture.phase), recipe);

  // Same phase and transfers as the stored recipe, so only the tile count can be the cause of the
  // failure.
  const auto no_tiles = cache.schedule_problem(0, ordinary, kOneCpu);
  ASSERT_FALSE(no_tiles);
  EXPECT_EQ(no_tiles.error(),
            ExchangeLoweringError::invalid_snapshot("tile count 0 is outside the C600 topology"));
  EXPECT_EQ(cache.recipe(capture.phase), recipe);
}

TEST(ScheduleCache, APhaseRunKeepsThePlacementsAndStrategyOfWhatItReports) {
  const PairableFixture f;
  ExchangeScheduleCache cache;
  const auto first = cache.schedule_phase(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(first) << first.error().to_string();
  // The first run reports the strategy that produced its schedule; `Reused` is reserved for
  // replays.
  EXPECT_NE(first->second.strategy, ScheduleStrategy::Reused);
  EXPECT_FALSE(first->second.result.reused);
  EXPECT_EQ(first->second.placements.size(), first->first.transfers.size());

  // The replay reports itself, its placements are the recipe's order replayed,
  // and the record alone is what `schedule_problem` returns.
  const auto replayed = cache.schedule_phase(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->second.strategy, ScheduleStrategy::Reused);
  EXPECT_TRUE(replayed->second.result.reused);
  EXPECT_EQ(replayed->second.placements, first->second.placements);
  // A third run, also a replay, shows that the record does not depend on which entry point was
  // called.
  const auto record = cache.schedule_problem(f.tiles, f.problem, kOneCpu);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->first, replayed->first);
  EXPECT_EQ(record->second, replayed->second.result);
}

TEST(ScheduleCache, EmptyingForcesAFullOptimization) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g1-small-mixed.json");
  // At least two phases, so that emptying is seen to remove more than a single entry.
  ASSERT_GE(snapshot.phases.size(), 2u);
  ExchangeScheduleCache cache;
  for (const ExchangeScheduleProblem& p : snapshot.phases)
    ASSERT_TRUE(cache.schedule_problem(snapshot.tile_count, p, kOneCpu));
  cache.clear();
  for (const ExchangeScheduleProblem& p : snapshot.phases) {
    EXPECT_EQ(cache.recipe(p.phase), nullptr);
    const auto result = cache.schedule_problem(snapshot.tile_count, p, kOneCpu);
    ASSERT_TRUE(result);
    // The first run after emptying optimizes in full and stores again; the second call below
    // replays, so a cleared cache remains usable.
    EXPECT_FALSE(result->second.reused);
    EXPECT_NE(cache.recipe(p.phase), nullptr);
    EXPECT_TRUE(cache.schedule_problem(snapshot.tile_count, p, kOneCpu)->second.reused);
  }
}

TEST(ScheduleCache, ShapeFingerprintCoversTilesCountsAndListLengthsOnly) {
  ExchangeScheduleTransfer repeated = transfer(2, 0x100, {{0, 0x800}, {3, 0x900}}, 7);
  // A second source address makes the two transfers' address counts differ, 1 and 2, so the
  // expected bytes show that the count is hashed while the addresses are not.
  repeated.source_addresses.push_back(0x300);
  const ExchangeScheduleProblem base{1, {transfer(1, 0x40, {{2, 0x80}}, 5), repeated}};
  const uint64_t fingerprint = shape_fingerprint(4, pending(base, 4));

  // The byte sequence: tile count (2 bytes), transfer count (8), then per
  // transfer its source (2), words (4), source address count (8),
  // destination count (8) and destination tiles (2 each), all little-endian.
  // clang-format off
  const std::vector<uint8_t> bytes = {
      4, 0,                                                 // tiles
      2, 0, 0, 0, 0, 0, 0, 0,                               // transfers
      1, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,             // source 1, 5 words, 1 address
      1, 0, 0, 0, 0, 0, 0, 0, 2, 0,                         // 1 destination: tile 2
      2, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,             // source 2, 7 words, 2 addresses
      2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0,                   // 2 destinations: tiles 0, 3
  };
  // clang-format on
  SipHasher13 hasher;
  // Feeds all 60 bytes in one call where the fingerprint writes integers one by one; the hash
  // depends on the byte stream and not on how it is split.
  hasher.write(bytes);
  EXPECT_EQ(fingerprint, hasher.finish());

  EXPECT_EQ(shape_fingerprint(4, pending(relocated(base, 0x1000), 4)), fingerprint);
  // Each edit works on a fresh copy of `base`, so the differences do not add up and each
  // expectation tests one change.
  auto changed = [&](auto edit, uint16_t tiles = 4) {
    ExchangeScheduleProblem p = base;
    edit(p);
    return shape_fingerprint(tiles, pending(p, tiles));
  };
  EXPECT_NE(changed([](auto&) {}, 5), fingerprint);
  EXPECT_NE(changed([](auto& p) { p.transfers[0].source = 3; }), fingerprint);
  EXPECT_NE(changed([](auto& p) { p.transfers[0].words = 6; }), fingerprint);
  EXPECT_NE(changed([](auto& p) { p.transfers[0].destinations[0].tile = 3; }), fingerprint);
  // Dropping an address alters nothing but the hashed count, from 2 to 1.
  EXPECT_NE(changed([](auto& p) { p.transfers[1].source_addresses.pop_back(); }), fingerprint);
  EXPECT_NE(changed([](auto& p) { p.transfers[1].destinations.pop_back(); }), fingerprint);
}

}  // namespace
}  // namespace vexa
