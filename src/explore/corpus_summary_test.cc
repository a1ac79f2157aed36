/*
 * Checks the medians, the grouping by shape, both printed forms and the reduction of one
 * exploration to its summary record. The grouping test builds a small run by hand, compares the
 * whole summary with expected values and then prints that same summary, so a failure in the first
 * comparison usually explains those after it. Expected texts are spelled out in full, which pins
 * field names, field order and the two decimals.
 */
#include "explore/corpus_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace vexa {
namespace {

TEST(CorpusSummary, MedianOfOddEvenAndNoValues) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  // The values are mostly unsorted, with repeats and a negative one: -1, 9, 2, 30, 4 sorts to -1,
  // 2, 4, 9, 30, whose middle is 4.
  const std::vector<Case> cases = {
      {{}, 0},
      {{3}, 3},
      {{1, 5}, 3},
      {{5, 1, 3}, 3},
      {{4, 1, 3, 2}, 2.5},
      {{0, 0, 10}, 0},
      {{7, 7, 7, 7}, 7},
      {{-1, 9, 2, 30, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_DOUBLE_EQ(median(c.values), c.median);
  }
}

// Shortens the tables below; the arguments follow the field order of the record.
SummarizedPhase phase(PhaseShape shape, double improvement, double gap, bool proven,
                      std::string found_by) {
  return {shape, improvement, gap, proven, std::move(found_by)};
}

// Shapes in declaration order whatever the phases' order, then all of them;
// found-by counts most phases first, ties by name.
TEST(CorpusSummary, SummarizesEachShapeThenAll) {
  // Multicast comes first here but second in the result. Its improvements 10, 20, 0 have the
  // median 10 and its gaps 50, 30, 10 the median 30.
  const std::vector<SummarizedPhase> phases = {
      phase(PhaseShape::Multicast, 10, 50, false, "move-swap"),
      phase(PhaseShape::PointToPoint, 0, 0, true, "production"),
      phase(PhaseShape::Multicast, 20, 30, false, "lns-critical-tile"),
      phase(PhaseShape::Multicast, 0, 10, false, "production"),
  };
  const CorpusSummary summary = summarize_corpus(phases, 3, 1);
  // Over all four phases the improvements 0, 0, 10, 20 have the median 5 and the gaps 0, 10, 30,
  // 50 the median 20. Both differ from the shapes' own medians, so "all" must be computed from the
  // phases, not from the patterns.
  const CorpusSummary expected{
      3,
      1,
      {
          {"point-to-point", 1, 0, 0, 0, 1, {{"production", 1}}},
          {"multicast",
           3,
           2,
           10,
           30,
           0,
           {{"lns-critical-tile", 1}, {"move-swap", 1}, {"production", 1}}},
          {"all", 4, 2, 5, 20, 1, {{"production", 2}, {"lns-critical-tile", 1}, {"move-swap", 1}}},
      }};
  EXPECT_EQ(summary, expected);

  // One proven phase of four prints as 25.00.
  EXPECT_EQ(summary_lines(summary),
            "snapshots=3 failedSnapshots=1\n"
            "pattern=point-to-point phases=1 improvedPhases=0 medianImprovementPercent=0.00 "
            "medianOptimalityGapPercent=0.00 provenOptimalPhases=1 provenOptimalPercent=100.00 "
            "foundBy=production:1\n"
            "pattern=multicast phases=3 improvedPhases=2 medianImprovementPercent=10.00 "
            "medianOptimalityGapPercent=30.00 provenOptimalPhases=0 provenOptimalPercent=0.00 "
            "foundBy=lns-critical-tile:1,move-swap:1,production:1\n"
            "pattern=all phases=4 improvedPhases=2 medianImprovementPercent=5.00 "
            "medianOptimalityGapPercent=20.00 provenOptimalPhases=1 provenOptimalPercent=25.00 "
            "foundBy=production:2,lns-critical-tile:1,move-swap:1\n");

  const std::string records = summary_records(summary);
  // Takes the first line with its newline, so a missing line break fails too.
  EXPECT_EQ(records.substr(0, records.find('\n') + 1),
            "{\"snapshots\":3,\"failed_snapshots\":1}\n");
  EXPECT_NE(records.find("{\"pattern\":\"all\",\"phases\":4,\"improved_phases\":2,"
                         "\"median_improvement_percent\":5.00,"
                         "\"median_optimality_gap_percent\":20.00,\"proven_optimal_phases\":1,"
                         "\"proven_optimal_percent\":25.00,\"found_by\":[{\"name\":\"production\","
                         "\"phases\":2},{\"name\":\"lns-critical-tile\",\"phases\":1},"
                         "{\"name\":\"move-swap\",\"phases\":1}]}\n"),
            std::string::npos)
      << records;
  // Every line is a JSON object; the lines after the first are the patterns in order.
  std::vector<std::string> patterns;
  size_t start = 0;
  // Each turn takes the text up to the next newline and moves past it; the loop ends when no
  // newline is left.
  for (size_t end; (end = records.find('\n', start)) != std::string::npos; start = end + 1) {
    rapidjson::Document record;
    record.Parse(records.substr(start, end - start).c_str());
    // Must stop the test on failure: looking up a member is only allowed on a JSON object.
    ASSERT_TRUE(record.IsObject()) << records.substr(start, end - start);
    if (record.HasMember("pattern")) patterns.emplace_back(record["pattern"].GetString());
  }
  // Holds only if the text ends with a newline; an unfinished last line would leave the start
  // short of the end.
  EXPECT_EQ(start, records.size());
  EXPECT_EQ(patterns, (std::vector<std::string>{"point-to-point", "multicast", "all"}));
}

// A run that explored nothing still says so, with every count 0.
TEST(CorpusSummary, NoPhasesGivesAnAllLineOfZeros) {
  // Both snapshots failed, so the counts of snapshots are the only numbers that are not 0.
  const CorpusSummary summary = summarize_corpus({}, 2, 2);
  EXPECT_EQ(summary_lines(summary),
            "snapshots=2 failedSnapshots=2\n"
            "pattern=all phases=0 improvedPhases=0 medianImprovementPercent=0.00 "
            "medianOptimalityGapPercent=0.00 provenOptimalPhases=0 provenOptimalPercent=0.00 "
            "foundBy=none\n");
  EXPECT_EQ(summary_records(summary),
            "{\"snapshots\":2,\"failed_snapshots\":2}\n"
            "{\"pattern\":\"all\",\"phases\":0,\"improved_phases\":0,"
            "\"median_improvement_percent\":0.00,\"median_optimality_gap_percent\":0.00,"
            "\"proven_optimal_phases\":0,\"proven_optimal_percent\":0.00,\"found_by\":[]}\n");
}

// The numbers are those of the phase's own line: improvement and gap from the
// horizons and the strongest bound, proven when the best meets it.
TEST(CorpusSummary, CountsAPhaseAsItsLineReportsIt) {
  struct Case {
    uint32_t production, best, bound;
    SummarizedPhase expected;
  };
  // From 200 to 150 is 25 percent shorter, and 150 meets its bound. A best of 200 over a bound of
  // 100 is a gap of 100 percent. Horizons of 0 must give 0 percent and still count as proven.
  const std::vector<Case> cases = {
      {200, 150, 150, phase(PhaseShape::Gather, 25, 0, true, "restart-longest-first")},
      {200, 200, 100, phase(PhaseShape::Gather, 0, 100, false, "restart-longest-first")},
      {0, 0, 0, phase(PhaseShape::Gather, 0, 0, true, "restart-longest-first")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.production);
    PhaseExploration e;
    e.production.horizon = c.production;
    e.best.horizon = c.best;
    e.bounds.best.cycles = c.bound;
    e.found_by = "restart-longest-first";
    EXPECT_EQ(summarized_phase(PhaseShape::Gather, e), c.expected);
  }
  // A default exploration credits production with its best schedule.
  EXPECT_EQ(PhaseExploration{}.found_by, "production");
}

}  // namespace
}  // namespace vexa
