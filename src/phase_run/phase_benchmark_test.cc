/*
 * Pins down the percentile ranks, the limits of the duration lists, which result fields the digest
 * covers, and the exact text of the report line and the tile dump. The digest, report and dump
 * tests share small_result(), a phase of two tiles of which only the first has an activity, and
 * change copies of it where they need a difference. measure_phase itself is not run here.
 */
#include "phase_run/phase_benchmark.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "result/row_fingerprint.h"

namespace vexa {
namespace {

TEST(Statistics, PercentileRankRule) {
  struct Case {
    size_t n;
    size_t median_index;
    size_t p95_index;
  };
  // Each list holds its own indices, so the expected value is the rank less one. For n = 20 the
  // 95th percentile has rank (1900 + 99) / 100 = 19, index 18; for n = 2 the median has rank 199 /
  // 100 = 1, index 0.
  for (const Case& c :
       {Case{1, 0, 0}, Case{2, 0, 1}, Case{10, 4, 9}, Case{20, 9, 18}, Case{100, 49, 94}}) {
    std::vector<double> sorted(c.n);
    for (size_t i = 0; i < c.n; ++i) sorted[i] = static_cast<double>(i);
    const DurationStatistics s = duration_statistics(sorted);
    EXPECT_EQ(s.minimum, 0.0) << c.n;
    EXPECT_EQ(s.median, static_cast<double>(c.median_index)) << c.n;
    EXPECT_EQ(s.p95, static_cast<double>(c.p95_index)) << c.n;
    EXPECT_EQ(s.maximum, static_cast<double>(c.n - 1)) << c.n;
  }
}

TEST(Durations, ListsReserveLittleAndRefuseCountsNoListCanHold) {
  const size_t largest = std::vector<double>().max_size();
  /// A count of timed runs and whether a list for it can be had.
  struct Case {
    size_t count;
    bool held;
  };
  // The cases sit on both sides of the reserved room and of the largest possible list. Even
  // `largest` succeeds, because only kReservedDurations entries are allocated up front.
  for (const Case& c : {Case{1, true}, Case{kReservedDurations + 1, true}, Case{1'000'000, true},
                        Case{largest, true}, Case{largest + 1, false},
                        Case{std::numeric_limits<size_t>::max(), false}}) {
    const auto list = duration_list(c.count);
    ASSERT_EQ(list.has_value(), c.held) << c.count;
    if (!c.held) {
      EXPECT_EQ(list.error().long_form(),
                fmt::format("cannot hold {} timed durations\n\nCaused by:\n    Cannot allocate "
                            "memory (os error 12)",
                            c.count));
      continue;
    }
    EXPECT_TRUE(list->empty()) << c.count;
    // Holds for the huge counts as well, which shows that the count is checked but not reserved.
    EXPECT_LE(list->capacity(), kReservedDurations) << c.count;
  }
}

TEST(Durations, AMillionRunsGrowTheListAsTheyGo) {
  constexpr size_t kRuns = 1'000'000;
  auto list = duration_list(kRuns);
  ASSERT_TRUE(list);
  // The list passes its reserved 1024 entries early on, so most of these appends rely on it
  // growing by itself.
  for (size_t i = 0; i < kRuns; ++i)
    ASSERT_TRUE(record_duration(*list, static_cast<double>(i), kRuns)) << i;
  ASSERT_EQ(list->size(), kRuns);
  EXPECT_EQ(list->back(), static_cast<double>(kRuns - 1));
}

// Two tiles: the first sends 4 words in cycles 10 to 20 and the second is idle. The programs hold
// 2 + 1 = 3 words, and the horizon equals the lower bound, so the reported gap is 0. The literal
// values are repeated in the expected texts below, so a change here has to be carried over there.
PhysicalExchangePhase small_result() {
  PhysicalExchangePhase r;
  r.phase = 7;
  r.active = {true, false};
  r.programs = {{0x41800003, 0x43A00000}, {0x43A00000}};
  r.incoming_bases = {0, 0x100};
  r.tile_horizons = {20, 0};
  r.activities = {
      {ExchangeActivity{
          0, ExchangeActivityKind::Send, {10, 20}, 20, 0x40, 4, 1, ExchangeItemWidth::Word32}},
      {}};
  r.repeat_patches = {{}, {}};
  r.horizon = 20;
  r.initial_horizon = 30;
  r.endpoint_lower_bound = 20;
  return r;
}

TEST(Determinism, TheDigestCoversTheComparedFieldsOnly) {
  const PhysicalExchangePhase reference = small_result();
  const SchedulerOutputDigest digest = scheduler_output_digest(reference);
  using Change = void (*)(PhysicalExchangePhase&);
  // One change per compared field or arrangement; the name identifies the case when it fails. A
  // field added to the digest needs an entry here as well.
  const std::pair<const char*, Change> compared[] = {
      {"phase", [](PhysicalExchangePhase& r) { r.phase = 2; }},
      {"horizon", [](PhysicalExchangePhase& r) { r.horizon = 21; }},
      {"active", [](PhysicalExchangePhase& r) { r.active[1] = true; }},
      {"program word", [](PhysicalExchangePhase& r) { r.programs[1] = {0x43A00001}; }},
      // The same words split differently between the tiles.
      {"program split",
       [](PhysicalExchangePhase& r) {
         // Joined together, the three words are the same as before, so only the lengths written
         // ahead of each program, 1 and 2 instead of 2 and 1, tell the results apart.
         r.programs = {{0x41800003}, {0x43A00000, 0x43A00000}};
       }},
      {"incoming base", [](PhysicalExchangePhase& r) { r.incoming_bases[0] = 4; }},
      {"tile horizon", [](PhysicalExchangePhase& r) { r.tile_horizons[1] = 1; }},
      {"activity memory end", [](PhysicalExchangePhase& r) { r.activities[0][0].memory_end = 21; }},
      {"activity kind",
       [](PhysicalExchangePhase& r) { r.activities[0][0].kind = ExchangeActivityKind::Receive; }},
      {"activity moved to another tile",
       [](PhysicalExchangePhase& r) { std::swap(r.activities[0], r.activities[1]); }},
      {"repeat patch",
       [](PhysicalExchangePhase& r) {
         // The second tile had no patches, so its count goes from 0 to 1 and the patch's own words
         // follow.
         r.repeat_patches[1].push_back({{1}, 0});
       }},
  };
  for (const auto& [name, change] : compared) {
    // A fresh copy for each case, so that one change cannot hide behind an earlier one.
    PhysicalExchangePhase changed = reference;
    change(changed);
    EXPECT_NE(scheduler_output_digest(changed), digest) << name;
  }

  // The other direction: values describing the search or the reuse may differ between runs without
  // counting as changed output, so all four are altered at once and the digest must stay the same.
  PhysicalExchangePhase statistics = reference;
  statistics.neighborhood_improvements = 3;
  statistics.initial_horizon = 99;
  statistics.endpoint_lower_bound = 1;
  statistics.reused = true;
  EXPECT_EQ(scheduler_output_digest(statistics), digest);
}

TEST(Report, GapRowWordsAndFields) {
  // One transfer of 4 words from address 0x40 to a single destination, which gives the counts of 1
  // in the line. The fingerprint is computed rather than written out, so this test fixes its
  // format and not its value.
  ExchangeScheduleProblem problem{
      7, {ExchangeScheduleTransfer{0, {0x40}, {{1, 0x100}}, 4, ExchangeItemWidth::Word32}}};
  const PhysicalExchangePhase result = small_result();
  const std::string line =
      report_line(report_fields(problem, result), DurationStatistics{1.0, 2.0, 3.0, 4.5}, 0.25);
  EXPECT_EQ(line,
            "phase=7 transfers=1 destinations=1 initialHorizonCycles=30 horizonCycles=20 "
            "endpointLowerBoundCycles=20 lowerBoundGapCycles=0 neighborhoodImprovements=0 "
            "rowWords=3 maximumRowWords=2 scheduleCodegenMinMs=1.000 "
            "scheduleCodegenMedianMs=2.000 scheduleCodegenP95Ms=3.000 "
            "scheduleCodegenMaxMs=4.500 validationMedianMs=0.250 reused=false rowFingerprint=" +
                fmt::format("{:016x}", row_fingerprint(result.programs)) + " invariants=PASS");
  PhysicalExchangePhase above = result;
  // With the bound 5 above the horizon of 20 the gap must read 0 and not a wrapped number. The
  // spaces around the searched text keep a longer number from matching.
  above.endpoint_lower_bound = 25;
  EXPECT_NE(report_line(report_fields(problem, above), {}, 0).find(" lowerBoundGapCycles=0 "),
            std::string::npos);
}

TEST(TileDump, OutOfRangeTile) {
  const ExchangeScheduleProblem problem{7, {}};
  // The result has tiles 0 and 1, so 2 is the first index out of range.
  const auto dump = tile_dump(problem, small_result(), 2);
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().long_form(), "logical tile 2 is out of range");
  const auto listed = tile_dump(problem, small_result(), 0);
  ASSERT_TRUE(listed) << listed.error().long_form();
  // The activity line comes first, then a heading for the tile and its two decoded program words,
  // and an empty line closes the dump.
  EXPECT_EQ(*listed,
            "phase=7 logicalTile=0 transfer=0 Send cycles=10..20 memoryEnd=20 address=0x40 "
            "words=4\nphase=7 logicalTile=0\nword+0 cycles=0..0 Sync(3)\nword+1 cycles=0..0 "
            "Return\n\n");
}

}  // namespace
}  // namespace vexa
