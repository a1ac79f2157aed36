#include "scheduling/order_materialization.h"

#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "result/row_fingerprint.h"
#include "testing/scheduling_fixtures.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

using testing_support::given;
using testing_support::golden_snapshot;
using testing_support::test_snapshot;

// The finished programs of a schedule, fingerprinted.
uint64_t programs_fingerprint(const MaterializedSchedule& schedule) {
  const FinishedPhase finished = schedule.builder.finish().value();
  std::vector<std::vector<uint32_t>> programs;
  for (const auto& program : finished.programs)
    programs.push_back(program.value_or(std::vector<uint32_t>{}));
  return row_fingerprint(programs);
}

// Below the horizon to beat the shorter form is the plain form, trial encoding
// included; at or past it, nothing.
TEST(ShorterOrder, EqualsThePlainFormBelowTheHorizonAndStopsAtIt) {
  for (const std::string_view name : testing_data::kGoldenSnapshots) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(std::string(name));
    for (const ExchangeScheduleProblem& source : snapshot.phases) {
      SCOPED_TRACE(std::string(name) + " phase " + std::to_string(source.phase));
      const PreparedPhase phase(given(snapshot.tile_count, source));
      const MaterializedSchedule greedy = testing_support::greedy(phase).value();
      const LoweringResult<MaterializedSchedule> plain =
          testing_support::materialize(phase, greedy.order);
      if (!plain) continue;  // the alignment-retry phase needs incremental placement
      auto limited = [&](uint32_t limit) {
        return materialize_shorter_order(phase.inputs(), greedy.order, EncodingValidation::Deferred,
                                         limit, CandidateFailure::Exact);
      };
      const auto above = limited(plain->horizon + 1);
      ASSERT_TRUE(above && *above);
      const MaterializedSchedule& shorter = (*above)->schedule;
      EXPECT_EQ(shorter.horizon, plain->horizon);
      EXPECT_EQ(shorter.order, plain->order);
      EXPECT_EQ(shorter.placements, plain->placements);
      EXPECT_EQ(shorter.activities(phase.transfers), plain->activities(phase.transfers));
      EXPECT_EQ(programs_fingerprint(shorter), programs_fingerprint(*plain));
      // The trial encoding comes with it: the programs a later finish gives.
      ASSERT_TRUE((*above)->finished);
      EXPECT_EQ((*above)->finished->programs, plain->builder.finish().value().programs);
      for (const uint32_t limit : {plain->horizon, plain->horizon / 2, 1u}) {
        const auto cut = limited(limit);
        ASSERT_TRUE(cut);
        EXPECT_FALSE(cut->has_value()) << "limit " << limit;
      }
    }
  }
}

// An order that is not a topological permutation fails exactly as before.
TEST(ShorterOrder, ReportsTheSameErrors) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g2-hazards-repeat.json");
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  std::vector<size_t> backwards(phase.transfers.size());
  std::iota(backwards.rbegin(), backwards.rend(), size_t{0});
  const std::vector<size_t> short_order(phase.transfers.size() - 1, 0);
  for (const std::vector<size_t>& order : {backwards, short_order}) {
    const LoweringResult<MaterializedSchedule> plain = testing_support::materialize(phase, order);
    const auto limited = materialize_shorter_order(
        phase.inputs(), order, EncodingValidation::Deferred, 1000000, CandidateFailure::Exact);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), plain.error());
  }
}

// Giving up at the first complete program that cannot be encoded changes
// whether a candidate fails in no case: the greedy orders of every phase, with
// and without the alignment check, the deferred ones of the retry phases
// failing.
TEST(ShorterOrder, FailsAtTheFirstCertainFailureExactlyWhenTheWholeRunFails) {
  std::vector<std::filesystem::path> paths{testing_data::kGatherAlignment};
  for (const std::string_view name : testing_data::kGoldenSnapshots)
    paths.push_back(testing_data::golden_snapshot_path(name));
  size_t failures = 0;
  for (const std::filesystem::path& path : paths) {
    const ExchangeScheduleSnapshot snapshot = test_snapshot(path);
    for (const ExchangeScheduleProblem& source : snapshot.phases) {
      SCOPED_TRACE(path.filename().string() + " phase " + std::to_string(source.phase));
      const PreparedPhase phase(given(snapshot.tile_count, source));
      for (const EncodingValidation validation :
           {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
        const MaterializedSchedule greedy = testing_support::greedy(phase, validation).value();
        auto run = [&](CandidateFailure failure) {
          return materialize_shorter_order(phase.inputs(), greedy.order,
                                           EncodingValidation::Deferred, 1000000, failure);
        };
        const auto exact = run(CandidateFailure::Exact);
        const auto early = run(CandidateFailure::FirstCertain);
        ASSERT_EQ(early.has_value(), exact.has_value());
        if (!exact) {
          ++failures;
          EXPECT_TRUE(early.error().is_instruction_alignment());
          continue;
        }
        ASSERT_TRUE(*exact && *early);
        EXPECT_EQ((*early)->schedule.placements, (*exact)->schedule.placements);
        EXPECT_EQ((*early)->finished->programs, (*exact)->finished->programs);
      }
    }
  }
  EXPECT_GE(failures, 2u) << "the retry phases' deferred orders encode";
}

// The failure is certain before the end: an order that breaks the alignment
// rule on a complete program, cut short by a repeated last entry, fails on the
// rule, where the whole run fails on the order.
TEST(ShorterOrder, FirstCertainFailureEndsTheRunBeforeLaterPlacements) {
  const ExchangeScheduleSnapshot snapshot = test_snapshot(testing_data::kGatherAlignment);
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.front()));
  std::vector<size_t> order = testing_support::greedy(phase).value().order;
  order.back() = order.front();
  auto run = [&](CandidateFailure failure) {
    return materialize_shorter_order(phase.inputs(), order, EncodingValidation::Deferred, 1000000,
                                     failure);
  };
  const auto exact = run(CandidateFailure::Exact);
  const auto early = run(CandidateFailure::FirstCertain);
  ASSERT_FALSE(exact);
  ASSERT_FALSE(early);
  EXPECT_FALSE(exact.error().is_instruction_alignment());
  EXPECT_TRUE(early.error().is_instruction_alignment());
}

}  // namespace
}  // namespace vexa
