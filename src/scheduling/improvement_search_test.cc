/*
 * Runs the improvement search on small fixed phases and one golden snapshot, and checks which
 * strategy wins, how many repairs are counted and which horizons are reported. A problem becomes a
 * `PreparedPhase`, is placed greedily, and that schedule is moved into the search. Since the
 * result hides the candidates that were turned down, the matching-wave order is also materialized
 * on its own, which shows whether it really was shorter, equal or longer. Several tests first
 * assert this premise, so a phase that no longer leads down the intended path fails there instead
 * of passing for another reason. The last test compares the search done in one call with the same
 * search split into finding and applying.
 */
#include "scheduling/improvement_search.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/lower_bound.h"
#include "scheduling/order/matching_wave_order.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::given;
using testing_support::transfer;

// The search from the phase's greedy schedule.
ScheduledPending search(const PreparedPhase& phase) {
  LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
  EXPECT_TRUE(greedy) << greedy.error().to_string();
  // The greedy schedule goes in without finished programs, and `Kept` leaves them unencoded, so
  // `finished` stays empty unless a kept candidate brings its own.
  return improve_pending_schedule(phase.inputs(), {std::move(*greedy), std::nullopt},
                                  FinishedBuilder::Kept);
}

// Twelve point-to-point transfers on eight tiles whose matching-wave order is
// shorter than the greedy schedule and which no repair shortens further.
const ExchangeScheduleProblem kWavesWin{
    1,
    {transfer(3, 0x78510, {{7, 0x100}}, 88), transfer(2, 0x78118, {{3, 0x100}}, 17),
     transfer(7, 0x788c0, {{6, 0x100}}, 41), transfer(5, 0x7800c, {{3, 0x144}}, 3),
     transfer(0, 0x78e38, {{6, 0x1a4}}, 67), transfer(0, 0x782d4, {{7, 0x260}}, 30),
     transfer(7, 0x78074, {{2, 0x100}}, 83), transfer(3, 0x7898c, {{2, 0x24c}}, 14),
     transfer(5, 0x78bf8, {{1, 0x100}}, 20), transfer(6, 0x78718, {{3, 0x150}}, 59),
     transfer(3, 0x78774, {{5, 0x100}}, 60), transfer(1, 0x78848, {{0, 0x100}}, 32)}};

// Twelve point-to-point transfers whose matching-wave order is another order
// with exactly the greedy horizon.
const ExchangeScheduleProblem kWavesTie{
    1,
    {transfer(3, 0x78018, {{5, 0x100}}, 68), transfer(6, 0x78650, {{0, 0x100}}, 34),
     transfer(7, 0x784f8, {{0, 0x188}}, 12), transfer(0, 0x78664, {{7, 0x100}}, 1),
     transfer(5, 0x78ab0, {{3, 0x100}}, 13), transfer(5, 0x78298, {{7, 0x104}}, 30),
     transfer(4, 0x789d8, {{2, 0x100}}, 86), transfer(1, 0x786c4, {{6, 0x100}}, 35),
     transfer(2, 0x78074, {{6, 0x18c}}, 61), transfer(2, 0x78238, {{4, 0x100}}, 81),
     transfer(4, 0x785bc, {{3, 0x134}}, 100), transfer(2, 0x78c4c, {{1, 0x100}}, 15)}};

// Twelve point-to-point transfers that two successive repairs shorten.
const ExchangeScheduleProblem kTwoRepairs{
    1,
    {transfer(4, 0x784a8, {{2, 0x100}}, 21), transfer(1, 0x787f4, {{6, 0x100}}, 16),
     transfer(3, 0x78474, {{2, 0x154}}, 81), transfer(3, 0x782b0, {{7, 0x100}}, 58),
     transfer(2, 0x782b8, {{3, 0x100}}, 1), transfer(0, 0x78898, {{6, 0x140}}, 75),
     transfer(0, 0x78d7c, {{3, 0x104}}, 73), transfer(1, 0x78768, {{7, 0x1e8}}, 68),
     transfer(3, 0x789f0, {{1, 0x100}}, 23), transfer(3, 0x78804, {{6, 0x26c}}, 48),
     transfer(2, 0x780b0, {{4, 0x100}}, 77), transfer(1, 0x78994, {{6, 0x32c}}, 87)}};

// Ten point-to-point transfers on six tiles: the matching-wave order is
// shorter than the greedy schedule, and two repairs shorten it further.
const ExchangeScheduleProblem kWavesThenTwoRepairs{
    1,
    {transfer(1, 0x78898, {{0, 0x100}}, 60), transfer(1, 0x7837c, {{3, 0x100}}, 60),
     transfer(4, 0x78b54, {{2, 0x100}}, 30), transfer(2, 0x78464, {{4, 0x100}}, 26),
     transfer(2, 0x78aa0, {{5, 0x100}}, 54), transfer(3, 0x787a8, {{4, 0x168}}, 31),
     transfer(5, 0x78770, {{3, 0x1f0}}, 17), transfer(1, 0x784e0, {{4, 0x1e4}}, 39),
     transfer(2, 0x78ef4, {{3, 0x234}}, 34), transfer(0, 0x78348, {{3, 0x2bc}}, 13)}};

// The horizon of the phase's matching-wave order materialized, or nothing.
std::optional<uint32_t> waves_horizon(const PreparedPhase& phase,
                                      const MaterializedSchedule& greedy) {
  // The wave order is derived from the greedy order, just as the search does it while the greedy
  // schedule is still its best.
  const std::optional<std::vector<size_t>> waves =
      point_to_point_matching_wave_order(phase.transfers, phase.problem, greedy.order);
  if (!waves) return std::nullopt;
  // If the waves merely repeated the greedy order, an equal horizon would prove nothing about how
  // the search treats a tie between two different schedules.
  EXPECT_NE(*waves, greedy.order);
  // Materialized in full, without the horizon limit the search passes to its candidates, so that
  // an order that ties or loses still reports its horizon.
  const LoweringResult<MaterializedSchedule> schedule = testing_support::materialize(phase, *waves);
  if (!schedule) return std::nullopt;
  return schedule->horizon;
}

// With a single transfer neither step can change anything: matching waves need at least two
// transfers, and one transfer has just one order, so the first repair proposal equals the current
// order and ends the loop. The horizon therefore stays at the greedy 180.
TEST(ImprovementSearch, OneTransferKeepsTheGreedySchedule) {
  const PreparedPhase phase(given(2, {1, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}}));
  const ScheduledPending result = search(phase);
  EXPECT_EQ(result.strategy, ScheduleStrategy::FullDuplex);
  EXPECT_EQ(result.neighborhood_improvements, 0u);
  EXPECT_EQ(result.initial_horizon, 180u);
  EXPECT_EQ(result.schedule.horizon, 180u);
  EXPECT_EQ(result.schedule.order, std::vector<size_t>{0});
}

// The search drops a candidate whose horizon is greater than or equal to the best one, so an equal
// horizon must leave the greedy schedule in place. One phase sits on each side of that comparison.
TEST(ImprovementSearch, MatchingWavesReplaceOnlyAStrictlyShorterSchedule) {
  struct Case {
    const char* name;
    const ExchangeScheduleProblem* problem;
    bool shorter;
  };
  for (const Case& c : {Case{"shorter", &kWavesWin, true}, Case{"tie", &kWavesTie, false}}) {
    const PreparedPhase phase(given(8, *c.problem));
    const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
    ASSERT_TRUE(greedy);
    const std::optional<uint32_t> waves = waves_horizon(phase, *greedy);
    ASSERT_TRUE(waves) << c.name;
    ASSERT_EQ(*waves < greedy->horizon, c.shorter) << c.name;
    // Together with the check above this rules out a wave order longer than the greedy one, which
    // would be turned down without testing the tie.
    ASSERT_EQ(*waves == greedy->horizon, !c.shorter) << c.name;

    // `search` places the phase greedily again, so the comparisons below rely on the greedy run
    // giving the same schedule both times.
    const ScheduledPending result = search(phase);
    EXPECT_EQ(result.initial_horizon, greedy->horizon) << c.name;
    // A kept repair would overwrite the strategy with `CriticalNeighborhood`, so zero repairs is
    // what lets `MatchingWaves` remain visible in the first case.
    EXPECT_EQ(result.neighborhood_improvements, 0u) << c.name;
    if (c.shorter) {
      EXPECT_EQ(result.strategy, ScheduleStrategy::MatchingWaves);
      EXPECT_EQ(result.schedule.horizon, *waves);
    } else {
      EXPECT_EQ(result.strategy, ScheduleStrategy::FullDuplex);
      // The tied wave order differs from the greedy one, so the order, unlike the horizon, would
      // reveal a swap.
      EXPECT_EQ(result.schedule.order, greedy->order);
      EXPECT_EQ(result.schedule.horizon, greedy->horizon);
    }
  }
}

TEST(ImprovementSearch, CountsEveryAcceptedRepair) {
  struct Case {
    const char* name;
    uint16_t tiles;
    const ExchangeScheduleProblem* problem;
    bool waves_shorter;
  };
  for (const Case& c : {Case{"after the greedy schedule", 8, &kTwoRepairs, false},
                        Case{"after matching waves", 6, &kWavesThenTwoRepairs, true}}) {
    const PreparedPhase phase(given(c.tiles, *c.problem));
    const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
    ASSERT_TRUE(greedy);
    const std::optional<uint32_t> waves = waves_horizon(phase, *greedy);
    // A missing wave order counts as not shorter; once this holds, `*waves` may be read wherever
    // `waves_shorter` is set.
    ASSERT_EQ(waves && *waves < greedy->horizon, c.waves_shorter) << c.name;
    // The horizon the repairs begin from: that of the waves when they were kept, otherwise the
    // greedy one. `initial_horizon` remains the greedy horizon in both cases.
    const uint32_t start = c.waves_shorter ? *waves : greedy->horizon;

    const ScheduledPending result = search(phase);
    EXPECT_EQ(result.strategy, ScheduleStrategy::CriticalNeighborhood) << c.name;
    EXPECT_EQ(result.neighborhood_improvements, 2u) << c.name;
    EXPECT_EQ(result.initial_horizon, greedy->horizon) << c.name;
    // Each accepted repair saves at least one cycle.
    EXPECT_LE(result.schedule.horizon + 2, start) << c.name;
    // The best schedule is what its own order materializes to.
    const LoweringResult<MaterializedSchedule> again =
        testing_support::materialize(phase, result.schedule.order);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->horizon, result.schedule.horizon) << c.name;
    // The search places candidates under a horizon limit and may abandon them early; equal
    // placements show that the limit leaves no trace in a candidate that was kept.
    EXPECT_EQ(again->placements, result.schedule.placements) << c.name;
  }
}

TEST(ImprovementSearch, AMulticastPhaseSkipsWavesButStillRepairs) {
  // The mixed example: a neighbourhood repair shortens the greedy 8805 cycles
  // to 8655.
  const ExchangeScheduleSnapshot snapshot = testing_support::golden_snapshot("g6-mixed.json");
  ASSERT_EQ(snapshot.phases.size(), 1u);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases[0]));
  const ScheduledPending result = search(phase);
  EXPECT_EQ(result.strategy, ScheduleStrategy::CriticalNeighborhood);
  EXPECT_EQ(result.neighborhood_improvements, 1u);
  EXPECT_EQ(result.initial_horizon, 8805u);
  EXPECT_EQ(result.schedule.horizon, 8655u);
  EXPECT_EQ(result.endpoint_lower_bound, 8226u);

  // The winning waves phase with one multicast added on tiles of its own.
  ExchangeScheduleProblem mixed = kWavesWin;
  // Transfer 12 is the only one with two destinations, and that alone makes the phase fail the
  // point-to-point condition. Its tiles 8 to 10 are unused by the other transfers, which stay on
  // tiles 0 to 7.
  mixed.transfers.push_back(transfer(8, 0x100, {{9, 0x100}, {10, 0x100}}, 1));
  const ScheduledPending with_multicast = search(PreparedPhase(given(11, mixed)));
  // Whether a repair succeeds here is left open, so the check excludes matching waves without
  // naming a winner.
  EXPECT_NE(with_multicast.strategy, ScheduleStrategy::MatchingWaves);
}

TEST(ImprovementSearch, LowerBoundAndInitialHorizonDoNotDependOnTheStrategy) {
  const std::vector<std::pair<uint16_t, const ExchangeScheduleProblem*>> phases = {
      {8, &kWavesWin}, {8, &kWavesTie}, {8, &kTwoRepairs}, {6, &kWavesThenTwoRepairs}};
  std::vector<ScheduleStrategy> strategies;
  for (const auto& [tiles, problem] : phases) {
    const PreparedPhase phase(given(tiles, *problem));
    const LoweringResult<MaterializedSchedule> greedy = testing_support::greedy(phase);
    ASSERT_TRUE(greedy);
    const ScheduledPending result = search(phase);
    EXPECT_EQ(result.endpoint_lower_bound,
              endpoint_work_lower_bound(phase.transfers, phase.tile_count));
    EXPECT_EQ(result.initial_horizon, greedy->horizon);
    EXPECT_LE(result.schedule.horizon, greedy->horizon);
    strategies.push_back(result.strategy);
  }
  // Confirms that the loop covered three different outcomes, without which the test's claim would
  // be empty. The last phase keeps its waves first and then two repairs, and reports the strategy
  // kept last.
  EXPECT_EQ(strategies,
            (std::vector<ScheduleStrategy>{
                ScheduleStrategy::MatchingWaves, ScheduleStrategy::FullDuplex,
                ScheduleStrategy::CriticalNeighborhood, ScheduleStrategy::CriticalNeighborhood}));
}

TEST(ImprovementSearch, SearchedBesideTheEncodingGivesTheSameResult) {
  // The search read from a greedy schedule whose programs are not encoded
  // yet, then applied, is the search run on the schedule as it goes.
  const ExchangeScheduleSnapshot g6 = testing_support::golden_snapshot("g6-mixed.json");
  // The entries point into `g6` and the constants above, so the snapshot has to outlive this list.
  const std::vector<std::pair<uint16_t, const ExchangeScheduleProblem*>> phases = {
      {8, &kWavesWin},
      {8, &kWavesTie},
      {8, &kTwoRepairs},
      {6, &kWavesThenTwoRepairs},
      {g6.tile_count, &g6.phases.at(0)}};
  for (const auto& [tiles, problem] : phases) {
    const PreparedPhase phase(given(tiles, *problem));
    // The greedy placement is the same for both values; what changes is how candidates fail, since
    // `Incremental` makes the search give one up at its first certain encoding failure.
    for (const EncodingValidation validation :
         {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
      // With `Released` the single call frees the greedy tiles before searching, while the split
      // form searches with them still in place and frees them on applying, if no candidate was
      // kept.
      for (const FinishedBuilder builder : {FinishedBuilder::Kept, FinishedBuilder::Released}) {
        // Two equal greedy schedules are needed because each path consumes the one it is given.
        LoweringResult<MaterializedSchedule> one = testing_support::greedy(phase);
        LoweringResult<MaterializedSchedule> two = testing_support::greedy(phase);
        ASSERT_TRUE(one && two);
        const ScheduledPending whole = improve_pending_schedule(
            phase.inputs(), {std::move(*one), std::nullopt, validation}, builder);
        // Must come before `*two` is moved into `apply_improvements`, as the search reads its
        // order, placements and horizon.
        ImprovementOutcome outcome = search_improvements(phase.inputs(), *two, validation, builder);
        const ScheduledPending split =
            apply_improvements(phase.inputs(), {std::move(*two), std::nullopt, validation},
                               std::move(outcome), builder);
        EXPECT_EQ(split.strategy, whole.strategy);
        EXPECT_EQ(split.neighborhood_improvements, whole.neighborhood_improvements);
        EXPECT_EQ(split.initial_horizon, whole.initial_horizon);
        EXPECT_EQ(split.endpoint_lower_bound, whole.endpoint_lower_bound);
        EXPECT_EQ(split.schedule.horizon, whole.schedule.horizon);
        EXPECT_EQ(split.schedule.order, whole.schedule.order);
        EXPECT_EQ(split.schedule.placements, whole.schedule.placements);
        // Programs may be absent on both sides: under `Kept`, the tie phase keeps no candidate and
        // its greedy schedule was never encoded.
        ASSERT_EQ(split.finished.has_value(), whole.finished.has_value());
        if (whole.finished) {
          EXPECT_EQ(split.finished->programs, whole.finished->programs);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa
