// Unit tests of vexa-bench's pieces: shards, option sets, baseline names and
// the record text.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/bench_arguments.h"
#include "bench/option_set.h"
#include "bench/records.h"
#include "bench/shard.h"

namespace vexa {
namespace {

TEST(Shard, ParsesKOfN) {
  EXPECT_EQ(parse_shard("1/3"), (Shard{1, 3}));
  EXPECT_EQ(parse_shard("3/3"), (Shard{3, 3}));
  for (const char* bad : {"0/3", "4/3", "1/0", "1", "/3", "1/", "+1/3", "1/3/4", " 1/3", "a/b"})
    EXPECT_FALSE(parse_shard(bad)) << bad;
}

// Every item lands in exactly one shard, and the same one on every machine.
TEST(Shard, PartitionIsStableAndDisjoint) {
  std::vector<size_t> counts(3);
  for (int i = 0; i < 300; ++i) {
    const size_t shard = shard_of("corpus/s" + std::to_string(i) + ".json", "", 3);
    ASSERT_GE(shard, 1u);
    ASSERT_LE(shard, 3u);
    ++counts[shard - 1];
    EXPECT_EQ(shard_of("corpus/s" + std::to_string(i) + ".json", "", 3), shard);
  }
  for (size_t c : counts) EXPECT_GT(c, 60u) << "a shard far from a third of the items";
  // Path and option set are hashed apart: moving text from one to the other
  // is another item.
  std::set<size_t> shards;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    shards.insert(shard_of("a" + n, "b", 1000) == shard_of("a", n + "b", 1000));
  }
  EXPECT_TRUE(shards.contains(0));
}

TEST(OptionSet, ParsedByTheVexaTestsParser) {
  const auto none = parse_option_set("");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->select_widths || none->replay_cache || none->first_iteration_only);
  const auto both = parse_option_set("  --select-widths   --replay-cache ");
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->select_widths && both->replay_cache && !both->first_iteration_only);

  struct Case {
    const char* options;
    const char* error;
  };
  for (const Case& c : {
           Case{"--bogus",
                "option set \"--bogus\": The following argument was not expected: --bogus"},
           Case{"--phase 1", "option set \"--phase 1\": --phase is not allowed in an option set"},
           Case{"--iterations=3",
                "option set \"--iterations=3\": --iterations is not allowed in an option set"},
           Case{"--dump-tile 0",
                "option set \"--dump-tile 0\": --dump-tile is not allowed in an option set"},
           Case{"--help", "option set \"--help\": --help is not allowed in an option set"},
           Case{"x.json", "option set \"x.json\": The following argument was not expected: x.json"},
       }) {
    const auto parsed = parse_option_set(c.options);
    ASSERT_FALSE(parsed) << c.options;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(BaselineName, LettersDigitsDotUnderscoreDash) {
  for (const char* good : {"main", "v0.1.0", "before_fix-2", "..x"})
    EXPECT_TRUE(valid_baseline_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "/abs", "ü"})
    EXPECT_FALSE(valid_baseline_name(bad)) << bad;
}

TEST(Records, FailureAndSummaryText) {
  EXPECT_EQ(
      failure_record({"c/a.json", std::nullopt, std::nullopt, "--select-widths"},
                     "open c/a.json\n\nCaused by:\n    No such file"),
      R"({"record":"failure","snapshot":"c/a.json","sha256":null,"phase":null,)"
      R"("options":"--select-widths","error":"open c/a.json\n\nCaused by:\n    No such file"})");
  EXPECT_EQ(summary_record({4, 1, {0.5, 1.234, 2}, 3.14159}),
            R"({"record":"summary","records":4,"failures":1,"load_end":[0.5,1.23,2.0],)"
            R"("elapsed_seconds":3.142,"complete":true})");
}

TEST(Records, PhaseRecordCarriesTheReportFieldsEverySampleAndTheReference) {
  const PhaseReportFields fields = {7, 3, 5, 300, 280, 200, 80, 2, 40, 12, true, 0x00ab};
  PhaseSamples m;
  m.schedule_codegen_ms = {1.5, 0.25};
  m.validation_ms = {0.125, 0.5};
  m.reference_ms = {2.5, 3.0};
  m.rounds = {1, 2};
  const std::string without_counts =
      R"({"record":"phase","snapshot":"a.json","sha256":")" + std::string(64, 'f') +
      R"(","phase":7,"options":"","result":{"transfers":3,"destinations":5,)"
      R"("initial_horizon_cycles":300,"horizon_cycles":280,)"
      R"("endpoint_lower_bound_cycles":200,"lower_bound_gap_cycles":80,)"
      R"("neighborhood_improvements":2,"row_words":40,"maximum_row_words":12,)"
      R"("reused":true,"row_fingerprint":"00000000000000ab","invariants":"PASS"},)"
      R"("samples":{"schedule_codegen_ms":[1.5,0.25],"validation_ms":[0.125,0.5]},)"
      R"("reference_ms":[2.5,3.0],"sample_rounds":[1,2])";
  const RecordSubject subject{"a.json", std::string(64, 'f'), 7, ""};
  EXPECT_EQ(phase_record(subject, fields, m), without_counts + "}");
  m.instructions = std::vector<uint64_t>{123456789012, 7};
  EXPECT_EQ(phase_record(subject, fields, m),
            without_counts + R"(,"instructions":[123456789012,7]})");
}

}  // namespace
}  // namespace vexa
