// Unit tests of vexa-bench's pieces: shards, option sets, baseline names and
// the record text.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "bench/bench_arguments.h"
#include "bench/option_set.h"
#include "bench/records.h"
#include "bench/shard.h"

namespace vexa {
namespace {

// Checks the pure parts of the bench by calling each function with fixed input and comparing the
// whole answer, error texts and JSON records included, so rewording a message or reordering a key
// fails here. The larger tests loop over a local `Case` table, and what is streamed after an
// expectation helps to tell which row failed. No test shares state with another, so they run in
// any order. One reads a fixture under VEXA_SOURCE_DIR; the others need nothing from outside.
TEST(Shard, ParsesKOfN) {
  // K counts from 1, so 3/3 is the last shard of three and 0/3 is refused below.
  EXPECT_EQ(parse_shard("1/3"), (Shard{1, 3}));
  EXPECT_EQ(parse_shard("3/3"), (Shard{3, 3}));
  for (const char* bad : {"0/3", "4/3", "1/0", "1", "/3", "1/", "+1/3", "1/3/4", " 1/3", "a/b"})
    EXPECT_FALSE(parse_shard(bad)) << bad;
}

// Largest first to the lightest shard, ties to the lowest index; the sort
// is by size, then path, then option set, never by the order given.
TEST(Shard, AssignsBySizeLargestFirst) {
  // `shards[i]` is the shard, counted from 1, of `items[i]` in the order given, not in the sorted
  // order the assignment works through.
  struct Case {
    std::vector<ShardItem> items;
    size_t count;
    std::vector<size_t> shards;
  };
  // In the option set row, a's two items of 5 bytes go to shards 1 and 2. The tie at 5 | 5 sends
  // b's first item of 3 bytes to shard 1, and its second goes to shard 2, then the lighter at 5
  // against 8.
  for (const Case& c : {
           Case{{{"a", "", 10}, {"b", "", 10}, {"c", "", 10}}, 3, {1, 2, 3}},
           Case{{{"c", "", 10}, {"b", "", 10}, {"a", "", 10}}, 3, {3, 2, 1}},
           // 9 | 8 | 7, then 6 joins 7, 5 joins 8, 4 joins 9: 13 | 13 | 13.
           Case{{{"s4", "", 4},
                 {"s9", "", 9},
                 {"s6", "", 6},
                 {"s7", "", 7},
                 {"s5", "", 5},
                 {"s8", "", 8}},
                3,
                {1, 1, 3, 3, 2, 2}},
           // One big file outweighs the rest: all the others share shard 2.
           Case{{{"big", "", 100}, {"x", "", 1}, {"y", "", 1}, {"z", "", 1}}, 2, {1, 2, 2, 2}},
           // The option sets of one snapshot weigh alike and spread.
           Case{{{"a", "", 5},
                 {"a", "--select-widths", 5},
                 {"b", "", 3},
                 {"b", "--select-widths", 3}},
                2,
                {1, 2, 1, 2}},
           // Unreadable files weigh nothing: they go where the fewest bytes are.
           Case{{{"a", "", 0}, {"b", "", 7}, {"c", "", 0}}, 2, {2, 1, 2}},
           Case{{{"a", "", 3}, {"b", "", 2}}, 1, {1, 1}},
           Case{{{"a", "", 3}}, 4, {1}},
           Case{{}, 3, {}},
       }) {
    EXPECT_EQ(assign_shards(c.items, c.count), c.shards) << c.items.size() << " items";
  }
}

// Every item in exactly one shard, the same whatever the order given, and
// the shards' bytes within one largest file of each other.
TEST(Shard, PartitionIsStableDisjointAndBalanced) {
  std::vector<std::string> paths;
  std::vector<ShardItem> items;
  for (size_t i = 0; i < 40; ++i) paths.push_back("corpus/s" + std::to_string(i) + ".json");
  // The factor scatters the sizes over the indexes: 1000 for i = 0, 8919 for i = 1, 6433 for i =
  // 7. No two of the 40 are equal, so size alone settles the order here and the ties are left to
  // the table above.
  for (size_t i = 0; i < 40; ++i)
    items.push_back({paths[i], i % 2 == 0 ? "" : "--replay-cache",
                     static_cast<uint64_t>(1000 + (i * 7919) % 50000)});
  const std::vector<size_t> shards = assign_shards(items, 3);
  // The answer follows the order of the input, so the second one is turned round again before the
  // comparison: `again[i]` then speaks of `items[i]`, as `shards[i]` does.
  std::vector<ShardItem> reversed(items.rbegin(), items.rend());
  std::vector<size_t> again = assign_shards(reversed, 3);
  std::reverse(again.begin(), again.end());
  EXPECT_EQ(again, shards);
  std::vector<uint64_t> bytes(3);
  uint64_t largest = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Fatal checks, because the shard number less one indexes `bytes` below: a 0 would wrap round
    // to a huge index.
    ASSERT_GE(shards[i], 1u);
    ASSERT_LE(shards[i], 3u);
    bytes[shards[i] - 1] += items[i].size;
    largest = std::max(largest, items[i].size);
  }
  // The bound follows from giving each item to the lightest shard. The shard that ends heaviest
  // was the lightest when it got its last item, and the others have not shrunk since, so the gap
  // is at most that item's size.
  EXPECT_LE(
      *std::max_element(bytes.begin(), bytes.end()) - *std::min_element(bytes.begin(), bytes.end()),
      largest);
}

// The table ab's --shard is checked against too: both split a corpus alike.
TEST(Shard, AgreesWithTheComparisonScript) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) +
                   "/src/bench/compare/fixtures/shard_assignment.json");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. If the file cannot be opened the text is empty, which the parse check below
  // reports as an error.
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document table;
  table.Parse(json.c_str());
  ASSERT_FALSE(table.HasParseError());
  // Without a least number of cases, an emptied table would pass with nothing compared.
  ASSERT_GE(table["cases"].Size(), 10u);
  for (const rapidjson::Value& c : table["cases"].GetArray()) {
    std::vector<ShardItem> items;
    // An item is an array of path, option set and size, in that order.
    for (const rapidjson::Value& item : c["items"].GetArray())
      items.push_back({item[0].GetString(), item[1].GetString(), item[2].GetUint64()});
    std::vector<size_t> want;
    for (const rapidjson::Value& shard : c["shards"].GetArray()) want.push_back(shard.GetUint64());
    EXPECT_EQ(assign_shards(items, c["count"].GetUint64()), want)
        << items.size() << " items in " << c["count"].GetUint64() << " shards";
  }
}

// Where the index comes from, in order, and the usage errors of each source.
TEST(Shard, ChosenFromTheOptionOrTheEnvironment) {
  // `option` is the value of --shard and `shards` that of --shards. `want` has three outcomes: a
  // shard, an empty optional for a run that is not split, or the text of a usage error.
  struct Case {
    std::optional<std::string> option;
    std::optional<size_t> shards;
    ShardEnvironment env;
    std::expected<std::optional<Shard>, std::string> want;
  };
  const auto none = std::optional<Shard>();
  const auto shard = [](size_t k, size_t n) { return std::optional<Shard>(Shard{k, n}); };
  const auto error = [](const char* text) { return std::unexpected(std::string(text)); };
  // Task 7 of an array of 3 that starts at 5, so the valid IDs are 5 to 7 and the shard is 7 - 5 +
  // 1 = 3 of 3. The rows with IDs 4 and 8 test just outside both ends.
  const ShardEnvironment slurm{{}, "7", "3", "5", {}};
  // --shards never picks a shard by itself. Beside a source that carries its own count it must
  // agree with it; beside JOB_COMPLETION_INDEX it supplies the count. That index starts at 0, so
  // with --shards 4 an index of 3 gives shard 4/4 and an index of 4 is refused.
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}, none},
           {"2/3", {}, {}, shard(2, 3)},
           // --shard wins over everything, even a malformed environment.
           {"2/3", {}, {"x", "y", "z", "w", "v"}, shard(2, 3)},
           {"0/3", {}, {}, error("--shard: 0/3 is not K/N with 1 <= K <= N")},
           {{}, {}, {"3/4", "1", "2", "1", "0"}, shard(3, 4)},
           {{},
            {},
            {"4/3", {}, {}, {}, {}},
            error("VEXA_BENCH_SHARD: 4/3 is not K/N with 1 <= K <= N")},
           {{},
            {},
            {"1 / 3", {}, {}, {}, {}},
            error("VEXA_BENCH_SHARD: 1 / 3 is not K/N with 1 <= K <= N")},
           {{}, {}, slurm, shard(3, 3)},
           {{}, {}, {{}, "0", "4", "0", "9"}, shard(1, 4)},
           {{},
            {},
            {{}, "8", "3", "5", {}},
            error("SLURM_ARRAY_TASK_ID: 8 is outside the array of "
                  "SLURM_ARRAY_TASK_COUNT=3 tasks from "
                  "SLURM_ARRAY_TASK_MIN=5")},
           {{},
            {},
            {{}, "4", "3", "5", {}},
            error("SLURM_ARRAY_TASK_ID: 4 is outside the array of "
                  "SLURM_ARRAY_TASK_COUNT=3 tasks from "
                  "SLURM_ARRAY_TASK_MIN=5")},
           {{},
            {},
            {{}, "1a", "3", "1", {}},
            error("SLURM_ARRAY_TASK_ID: 1a is not a decimal number")},
           {{},
            {},
            {{}, "1", "-3", "1", {}},
            error("SLURM_ARRAY_TASK_COUNT: -3 is not a decimal number")},
           {{},
            {},
            {{}, "1", "3", "one", {}},
            error("SLURM_ARRAY_TASK_MIN: one is not a decimal number")},
           {{}, {}, {{}, "1", "0", "1", {}}, error("SLURM_ARRAY_TASK_COUNT: 0 is not a count")},
           {{},
            {},
            {{}, "1", {}, "1", {}},
            error("SLURM_ARRAY_TASK_COUNT is not set: the shard count of SLURM_ARRAY_TASK_ID")},
           {{},
            {},
            {{}, "1", "3", {}, {}},
            error("SLURM_ARRAY_TASK_MIN is not set: the first task ID, from which "
                  "SLURM_ARRAY_TASK_ID counts")},
           {{}, 3, slurm, shard(3, 3)},
           {{}, 4, slurm, error("--shards 4 contradicts SLURM_ARRAY_TASK_COUNT=3: 3 shards")},
           {"1/2", 3, {}, error("--shards 3 contradicts --shard 1/2: 2 shards")},
           {{},
            5,
            {"1/2", {}, {}, {}, "0"},
            error("--shards 5 contradicts VEXA_BENCH_SHARD=1/2: 2 shards")},
           {{}, 4, {{}, {}, {}, {}, "0"}, shard(1, 4)},
           {{}, 4, {{}, {}, {}, {}, "3"}, shard(4, 4)},
           // Without --shards the count is unknown: an indexed job of one run.
           {{}, {}, {{}, {}, {}, {}, "3"}, none},
           {{}, 4, {{}, {}, {}, {}, "4"}, error("JOB_COMPLETION_INDEX: 4 is not below --shards 4")},
           {{},
            4,
            {{}, {}, {}, {}, "+1"},
            error("JOB_COMPLETION_INDEX: +1 is not a decimal number")},
           {{},
            4,
            {},
            error("--shards needs the shard index: neither --shard, VEXA_BENCH_SHARD, "
                  "SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set")},
           {{}, 0, {{}, {}, {}, {}, "0"}, error("--shards must be nonzero")},
       }) {
    // The count given by --shards is not part of the message, so rows that differ in it alone
    // print the same label.
    EXPECT_EQ(choose_shard(c.option, c.shards, c.env), c.want)
        << c.option.value_or("-") << " " << c.env.vexa_bench_shard.value_or("-") << " "
        << c.env.slurm_array_task_id.value_or("-") << " "
        << c.env.job_completion_index.value_or("-");
  }
}

TEST(OptionSet, ParsedByTheVexaTestsParser) {
  // An empty option set is valid and leaves these three switches off.
  const auto none = parse_option_set("");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->select_widths || none->replay_cache || none->first_iteration_only);
  // Spaces before, between and after the options must not turn into empty arguments.
  const auto both = parse_option_set("  --select-widths   --replay-cache ");
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->select_widths && both->replay_cache && !both->first_iteration_only);

  struct Case {
    const char* options;
    const char* error;
  };
  // Two kinds of refusal: arguments the parser does not know, and options it knows but an option
  // set may not hold. The run fills in the phases and iterations itself, overwriting whatever a
  // set had put there.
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
    // Fatal, since reading `error()` of a successful parse is undefined.
    ASSERT_FALSE(parsed) << c.options;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(BaselineName, LettersDigitsDotUnderscoreDash) {
  for (const char* good : {"main", "v0.1.0", "before_fix-2", "..x"})
    EXPECT_TRUE(valid_baseline_name(good)) << good;
  // "." and ".." consist of allowed characters but are refused as whole names, because in a path
  // they mean directories; "..x" above is an ordinary name.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "/abs", "ü"})
    EXPECT_FALSE(valid_baseline_name(bad)) << bad;
}

TEST(Records, FailureAndSummaryText) {
  // A digest or phase that is not known is written as null, not left out. The line breaks of the
  // error are escaped, so the record stays on one line of the result file.
  EXPECT_EQ(
      failure_record({"c/a.json", std::nullopt, std::nullopt, "--select-widths"},
                     "open c/a.json\n\nCaused by:\n    No such file"),
      R"({"record":"failure","snapshot":"c/a.json","sha256":null,"phase":null,)"
      R"("options":"--select-widths","error":"open c/a.json\n\nCaused by:\n    No such file"})");
  // Loads are rounded to two decimals and the elapsed time to three: 1.234 becomes 1.23 and
  // 3.14159 becomes 3.142. A whole number keeps a decimal, 2.0.
  EXPECT_EQ(summary_record({4, 1, {0.5, 1.234, 2}, 3.14159}),
            R"({"record":"summary","records":4,"failures":1,"load_end":[0.5,1.23,2.0],)"
            R"("elapsed_seconds":3.142,"complete":true})");
}

TEST(Records, PhaseRecordCarriesTheReportFieldsEverySampleAndTheReference) {
  // Filled by position, so a field inserted in the middle shifts the values after it. They are
  // nearly all different, which makes swapped keys show up in the text; 0x00ab shows that the
  // fingerprint is padded to 16 hex digits.
  const PhaseReportFields fields = {7, 3, 5, 300, 280, 200, 80, 2, 40, 12, true, 0x00ab};
  PhaseSamples m;
  m.schedule_codegen_ms = {1.5, 0.25};
  m.validation_ms = {0.125, 0.5};
  m.reference_ms = {2.5, 3.0};
  // Two timed runs, one in each of two rounds; rounds are counted from 1 in the samples.
  m.rounds = {1, 2};
  // Left without its closing brace, so that both expectations can share it.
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
  // Counts are optional: while unset, the key is missing altogether. The first value does not fit
  // in 32 bits, so a narrowed count would be noticed.
  m.instructions = std::vector<uint64_t>{123456789012, 7};
  EXPECT_EQ(phase_record(subject, fields, m),
            without_counts + R"(,"instructions":[123456789012,7]})");
}

}  // namespace
}  // namespace vexa
