// The data behind the timeline page: the schedule read before it is finished
// (identical results to the library's own entry points), the critical path,
// the rows, the embedded JSON and the page around it, the command line and the
// file writing.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "app/snapshot_loading.h"
#include "app/version.h"
#include "exchange/topology.h"
#include "result/row_fingerprint.h"
#include "scheduling/order/neighborhood_order.h"
#include "scheduling/pipeline.h"
#include "scheduling/reuse/schedule_cache.h"
#include "scheduling/scheduling_options.h"
#include "support/atomic_file.h"
#include "testing/test_data.h"
#include "timeline/phase_timeline.h"
#include "timeline/timeline_arguments.h"
#include "timeline/timeline_json.h"
#include "timeline/timeline_page.h"
#include "timeline/timeline_schedule.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};

namespace fs = std::filesystem;

// Every snapshot the end-to-end runs use: the example and the golden files.
std::vector<fs::path> snapshot_files() {
  std::vector<fs::path> files{fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json",
                              fs::path(VEXA_SOURCE_DIR) / "examples" / "pairable.json"};
  for (std::string_view name : testing_data::kGoldenSnapshots)
    files.push_back(testing_data::golden_snapshot_path(name));
  // Sorting by path gives the tests a fixed order of files, whatever the order of the golden list.
  std::sort(files.begin(), files.end());
  return files;
}

// A failed load is recorded as a test failure but does not stop the test. The caller then gets a
// default-constructed snapshot instead of dereferencing an empty result.
ExchangeScheduleSnapshot load(const fs::path& path) {
  auto snapshot = load_snapshot(path.string());
  EXPECT_TRUE(snapshot.has_value()) << path;
  return snapshot ? std::move(*snapshot) : ExchangeScheduleSnapshot{};
}

// Builds a placement from the two values the critical path cases vary, the finish cycle and the
// predecessor. The value `finish / 2` merely stays at or below the finish: 25 gives 12.
std::optional<TransferPlacement> placed(uint32_t finish, std::optional<size_t> predecessor) {
  return TransferPlacement{predecessor, finish / 2, finish, 0};
}

// ---- Critical path ------------------------------------------------------------

struct CriticalCase {
  const char* name;
  std::vector<std::optional<TransferPlacement>> placements;
  // Transfer indices from the last finisher back along its predecessors, so the latest transfer
  // comes first.
  std::vector<size_t> path;
};

TEST(CriticalPath, FollowsPredecessorsFromTheLastFinisher) {
  // In the chain case transfer 3 finishes last, at 50; its predecessor is 1 and that one's is 0,
  // which gives {3, 1, 0} and leaves out transfer 2. In the last case transfers 0 and 1 name each
  // other: the walk starts at 1 by the tie rule, goes to 0 and stops, since 1 is already on the
  // path. Without that stop it would not end.
  const std::vector<CriticalCase> cases = {
      {"no transfers", {}, {}},
      {"nothing placed", {std::nullopt, std::nullopt}, {}},
      {"one transfer", {placed(40, std::nullopt)}, {0}},
      {"chain back to the start",
       {placed(10, std::nullopt), placed(30, 0), placed(20, std::nullopt), placed(50, 1)},
       {3, 1, 0}},
      // Equal finish cycles: the larger index starts the path.
      {"tie goes to the larger index",
       {placed(30, std::nullopt), placed(30, 0), placed(10, std::nullopt), placed(30, 2)},
       {3, 2}},
      // A predecessor without placement is the last transfer of the path.
      {"unplaced predecessor ends the path", {std::nullopt, placed(25, 0)}, {1, 0}},
      {"a transfer already on the path ends it", {placed(20, 1), placed(20, 0)}, {1, 0}},
  };
  for (const CriticalCase& c : cases) {
    EXPECT_EQ(critical_path_transfers(c.placements), c.path) << c.name;
    // The repair order marks the same transfers.
    const std::vector<uint8_t> flags = critical_path(c.placements);
    std::vector<size_t> marked;
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) marked.push_back(i);
    // The flags are read in index order while the path runs backward in time, so {3, 1, 0} is
    // sorted to {0, 1, 3} on a copy before the two are compared.
    std::vector<size_t> sorted_path = c.path;
    std::sort(sorted_path.begin(), sorted_path.end());
    EXPECT_EQ(marked, sorted_path) << c.name;
  }
}

// ---- Scheduling: the same results as the library's entry points ------------------

TEST(TimelineSchedule, PlainRunEqualsTheSchedulePipeline) {
  for (const fs::path& file : snapshot_files()) {
    const ExchangeScheduleSnapshot snapshot = load(file);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(file.filename().string() + " phase " + std::to_string(problem.phase));
      const auto expected = schedule_exchange_problem(snapshot.tile_count, problem, kOneCpu);
      const auto timeline =
          schedule_timeline_phase(snapshot.tile_count, problem, TransferWidths::AsGiven, kOneCpu);
      // Both runs must succeed or both must fail. A mismatch ends the test here, before either
      // result is dereferenced.
      ASSERT_EQ(expected.has_value(), timeline.has_value());
      // A phase that cannot be scheduled is allowed in this test, provided that both entry points
      // give the same error text.
      if (!expected) {
        EXPECT_EQ(timeline.error().to_string(), expected.error().to_string());
        continue;
      }
      EXPECT_EQ(timeline->result, *expected);
      // With the widths as given, the problem must come back unchanged; with chosen widths it is
      // rebuilt instead.
      EXPECT_EQ(timeline->scheduled, problem);
      EXPECT_EQ(timeline->placements.size(), problem.transfers.size());
      // The table of physical ids covers the idle tiles too, so its length is the tile count and
      // not the number of rows.
      EXPECT_EQ(timeline->physical_tiles.size(), snapshot.tile_count);
      // The timeline run consults no recipe cache, so its schedule cannot be a reused one.
      EXPECT_NE(timeline->strategy, ScheduleStrategy::Reused);
    }
  }
}

TEST(TimelineSchedule, WidthSelectionEqualsAFreshCacheRun) {
  for (const fs::path& file : snapshot_files()) {
    const ExchangeScheduleSnapshot snapshot = load(file);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(file.filename().string() + " phase " + std::to_string(problem.phase));
      // The cache is created inside the phase loop, so that no recipe from an earlier phase can
      // replace the full optimization this test compares with.
      ExchangeScheduleCache cache;
      const auto expected = cache.schedule_problem(snapshot.tile_count, problem, kOneCpu);
      const auto timeline =
          schedule_timeline_phase(snapshot.tile_count, problem, TransferWidths::Chosen, kOneCpu);
      ASSERT_EQ(expected.has_value(), timeline.has_value());
      if (!expected) {
        EXPECT_EQ(timeline.error().to_string(), expected.error().to_string());
        continue;
      }
      // The cache returns a pair: the problem with the chosen widths, then its finished result.
      // The timeline must give back both, so that its transfer indices refer to the rebuilt
      // transfers.
      EXPECT_EQ(timeline->scheduled, expected->first);
      EXPECT_EQ(timeline->result, expected->second);
      EXPECT_EQ(timeline->placements.size(), expected->first.transfers.size());
    }
  }
}

TEST(TimelineSchedule, WidthSelectionRefusesPairedCaptures) {
  const ExchangeScheduleSnapshot snapshot =
      load(testing_data::golden_snapshot_path("g3-paired.json"));
  // The loaded snapshot must hold a phase, as `at(0)` throws on an empty list. The refusal itself
  // is expected as a returned error, not as an exception.
  const auto timeline = schedule_timeline_phase(snapshot.tile_count, snapshot.phases.at(0),
                                                TransferWidths::Chosen, kOneCpu);
  ASSERT_FALSE(timeline.has_value());
  EXPECT_EQ(timeline.error().to_string(),
            "invalid exchange-schedule snapshot: width selection requires an ordinary-transfer "
            "capture");
}

// ---- Rows and header numbers ---------------------------------------------------------

TEST(PhaseTimeline, RowsAreTheActiveTilesWithTheirActivities) {
  for (const fs::path& file : snapshot_files()) {
    const ExchangeScheduleSnapshot snapshot = load(file);
    // Indexed by logical tile id, this table gives the physical id that a row must show.
    const std::vector<uint16_t> c600 = Topology::c600();
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(file.filename().string() + " phase " + std::to_string(problem.phase));
      const auto schedule =
          schedule_timeline_phase(snapshot.tile_count, problem, TransferWidths::AsGiven, kOneCpu);
      // Unlike the comparisons with the library above, this test requires that the phases of these
      // files can be scheduled with their given widths.
      ASSERT_TRUE(schedule.has_value());
      const PhaseTimeline t = phase_timeline(*schedule);
      const PhysicalExchangePhase& r = schedule->result;

      // The expected rows are worked out from the result itself: tiles with at least one activity,
      // in ascending order. If tiles 0, 2 and 3 of four are active, there are three rows and tile
      // 1 has none.
      std::vector<uint16_t> active;
      for (size_t tile = 0; tile < r.activities.size(); ++tile)
        if (!r.activities[tile].empty()) active.push_back(static_cast<uint16_t>(tile));
      // The sizes must match before the loop, which uses the row number as an index into `active`.
      ASSERT_EQ(t.rows.size(), active.size());
      for (size_t i = 0; i < t.rows.size(); ++i) {
        EXPECT_EQ(t.rows[i].tile, active[i]);
        EXPECT_EQ(t.rows[i].physical, c600[active[i]]);
        // The result's arrays are indexed by tile and the timeline's rows by position, hence the
        // step through `active[i]`.
        EXPECT_EQ(t.rows[i].horizon, r.tile_horizons[active[i]]);
        EXPECT_EQ(t.rows[i].activities, r.activities[active[i]]);
      }

      // Destinations are counted per transfer, so a tile that receives from two transfers counts
      // twice.
      size_t destinations = 0;
      for (const ExchangeScheduleTransfer& x : problem.transfers)
        destinations += x.destinations.size();
      EXPECT_EQ(t.phase, problem.phase);
      EXPECT_EQ(t.tile_count, snapshot.tile_count);
      EXPECT_EQ(t.transfer_count, problem.transfers.size());
      EXPECT_EQ(t.destination_count, destinations);
      EXPECT_EQ(t.strategy, schedule_strategy_name(schedule->strategy));
      EXPECT_EQ(t.horizon, r.horizon);
      EXPECT_EQ(t.initial_horizon, r.initial_horizon);
      EXPECT_EQ(t.endpoint_lower_bound, r.endpoint_lower_bound);
      EXPECT_EQ(t.neighborhood_improvements, r.neighborhood_improvements);
      EXPECT_EQ(t.row_fingerprint, row_fingerprint(r.programs));

      // The report's program sizes: all words, and the longest program.
      size_t words = 0, longest = 0;
      // Programs of 10, 12 and 8 words, for example, give a total of 30 and a longest program of
      // 12.
      for (const std::vector<uint32_t>& program : r.programs) {
        words += program.size();
        longest = std::max(longest, program.size());
      }
      EXPECT_EQ(t.row_words, words);
      EXPECT_EQ(t.maximum_row_words, longest);

      // Transfers carry their placement; the path starts at the last finisher.
      ASSERT_EQ(t.transfers.size(), problem.transfers.size());
      uint32_t last_finish = 0;
      for (size_t i = 0; i < t.transfers.size(); ++i) {
        const TimelineTransfer& x = t.transfers[i];
        // A placement is optional in its type, but a finished schedule must have placed each
        // transfer. The check also guards the dereferences below.
        ASSERT_TRUE(schedule->placements[i].has_value());
        EXPECT_EQ(x.start, schedule->placements[i]->start);
        EXPECT_EQ(x.finish, schedule->placements[i]->finish);
        EXPECT_EQ(x.words, problem.transfers[i].words);
        EXPECT_EQ(x.destinations, problem.transfers[i].destinations.size());
        // The flag and the path must agree in both directions: a transfer on the path is marked,
        // and one off the path is not.
        EXPECT_EQ(x.critical, std::find(t.critical_path.begin(), t.critical_path.end(), i) !=
                                  t.critical_path.end());
        last_finish = std::max(last_finish, x.finish);
      }
      // A phase without transfers has an empty path, for which `front()` would be undefined.
      if (!problem.transfers.empty()) {
        ASSERT_FALSE(t.critical_path.empty());
        // Finish cycles are compared and not indices, so this holds as well when several transfers
        // finish last together.
        EXPECT_EQ(t.transfers[t.critical_path.front()].finish, last_finish);
      }
    }
  }
}

// ---- Embedded JSON ---------------------------------------------------------------

TEST(TimelineJson, StringsAreSafeInsideAScriptElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/path.json", "\"plain/path.json\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"</script><!--", "\"\\u003c/script\\u003e\\u003c!--\""},
      {"a&b\n\t", "\"a\\u0026b\\u000a\\u0009\""},
      {"", "\"\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(json_string(text), literal) << text;
}

// A small hand-made timeline with an idle tile, both widths and the three activity kinds. The JSON
// test below spells out its values, so a change here usually needs one there. The numbers do not
// come from a real schedule.
PhaseTimeline small_timeline() {
  PhaseTimeline t;
  t.snapshot = "x.json";
  t.phase = 7;
  t.tile_count = 4;
  t.transfer_count = 2;
  t.destination_count = 3;
  t.strategy = "critical-neighborhood";
  t.neighborhood_improvements = 2;
  t.row_words = 30;
  t.maximum_row_words = 12;
  t.horizon = 300;
  t.initial_horizon = 320;
  t.endpoint_lower_bound = 200;
  t.row_fingerprint = 0xabc;
  // The values stand in the order of the JSON's `transferFields`: source, words, destinations,
  // width, start, finish and critical.
  t.transfers = {{0, 16, 1, ExchangeItemWidth::Word32, 10, 120, false},
                 {2, 128, 2, ExchangeItemWidth::Paired64, 130, 300, true}};
  // This index must match the transfer marked as critical above, since the JSON carries the two
  // separately.
  t.critical_path = {1};
  using K = ExchangeActivityKind;
  // Tile 1 has no row because it is idle. Each activity ends with three values, 16, 1 and `Word32`
  // in the first one, that are absent from the JSON's six activity fields.
  t.rows = {{0, 0, 130, {{0, K::Send, {10, 26}, 30, 0x40, 16, 1, ExchangeItemWidth::Word32}}},
            {2,
             64,
             300,
             {{1, K::Send, {130, 194}, 200, 0x100, 128, 2, ExchangeItemWidth::Paired64},
              {0, K::Receive, {100, 116}, 120, 0x800, 16, 1, ExchangeItemWidth::Word32}}},
            {3,
             66,
             300,
             {{1, K::PartnerBusy, {130, 200}, 200, 0x100, 128, 2, ExchangeItemWidth::Paired64}}}};
  return t;
}

TEST(TimelineJson, CompactArraysWithTheirFieldNames) {
  // The records lie end to end in flat arrays. Kinds and widths are written as indices into the
  // name lists, flags as 0 or 1, and addresses in decimal, so 0x40 becomes 64. The last field of a
  // row is the index of its first activity: the rows hold 1, 2 and 1 activities, which gives 0, 1
  // and 3. The fingerprint is a string, as a JavaScript number cannot hold every 64-bit value
  // exactly.
  EXPECT_EQ(
      timeline_json(small_timeline()),
      "{\"snapshot\":\"x.json\",\"selectWidths\":false,\"repeatAware\":true,\"phase\":7,"
      "\"tileCount\":4,\"transferCount\":2,\"destinationCount\":3,"
      "\"strategy\":\"critical-neighborhood\",\"neighborhoodImprovements\":2,\"rowWords\":30,"
      "\"maximumRowWords\":12,\"horizon\":300,\"initialHorizon\":320,\"endpointLowerBound\":200,"
      "\"reused\":false,\"rowFingerprint\":\"0000000000000abc\","
      "\"kinds\":[\"Send\",\"Receive\",\"PartnerBusy\"],\"widths\":[\"Word32\",\"Paired64\"],"
      "\"transferFields\":[\"source\",\"words\",\"destinations\",\"width\",\"start\",\"finish\","
      "\"critical\"],\"rowFields\":[\"tile\",\"physical\",\"horizon\",\"firstActivity\"],"
      "\"activityFields\":[\"transfer\",\"kind\",\"start\",\"end\",\"memoryEnd\",\"address\"],"
      "\"criticalPath\":[1],"
      "\"transfers\":[0,16,1,0,10,120,0,2,128,2,1,130,300,1],"
      "\"rows\":[0,0,130,0,2,64,300,1,3,66,300,3],"
      "\"activities\":[0,0,10,26,30,64,1,0,130,194,200,256,0,1,100,116,120,2048,"
      "1,2,130,200,200,256]}");
}

TEST(TimelineJson, ParsesWithOneEntryPerTransferRowAndActivity) {
  const fs::path file = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const ExchangeScheduleSnapshot snapshot = load(file);
  for (const ExchangeScheduleProblem& problem : snapshot.phases) {
    SCOPED_TRACE(problem.phase);
    const auto schedule =
        schedule_timeline_phase(snapshot.tile_count, problem, TransferWidths::AsGiven, kOneCpu);
    ASSERT_TRUE(schedule.has_value());
    PhaseTimeline t = phase_timeline(*schedule);
    // A path with quotes and a closing tag must come through the escaping and the parser
    // unchanged.
    t.snapshot = "path with \"quotes\" and </script>";
    rapidjson::Document d;
    // The temporary string lives until the end of this statement, and this form of `Parse` copies
    // strings into the document, so the later reads do not depend on it.
    d.Parse(timeline_json(t).c_str());
    ASSERT_FALSE(d.HasParseError());
    EXPECT_EQ(std::string(d["snapshot"].GetString()), t.snapshot);
    EXPECT_EQ(d["phase"].GetUint(), problem.phase);
    // The array holds seven numbers per transfer, so its size is a multiple of the transfer count;
    // rows take four numbers and activities six.
    EXPECT_EQ(d["transfers"].Size(), 7 * problem.transfers.size());
    EXPECT_EQ(d["rows"].Size(), 4 * t.rows.size());
    // Counts the activities across the rows and is not reset between them, because the activities
    // of all rows share one flat array.
    rapidjson::SizeType bars = 0;
    for (rapidjson::SizeType r = 0; r < t.rows.size(); ++r) {
      EXPECT_EQ(d["rows"][4 * r].GetUint(), t.rows[r].tile);
      // Field 3 of a row is its first activity. Before the inner loop, `bars` is just the number
      // of activities in the earlier rows.
      EXPECT_EQ(d["rows"][4 * r + 3].GetUint(), bars);
      for (const ExchangeActivity& a : t.rows[r].activities) {
        // Field 0 of a record is the transfer and field 4 the memory end; for the second activity
        // these are the entries 6 and 10.
        EXPECT_EQ(d["activities"][6 * bars].GetUint(), a.transfer);
        EXPECT_EQ(d["activities"][6 * bars + 4].GetUint(), a.memory_end);
        ++bars;
      }
    }
    // The loop has now counted each activity once, so a surplus record at the end of the array
    // would show up here.
    EXPECT_EQ(d["activities"].Size(), 6 * bars);
    EXPECT_EQ(d["criticalPath"].Size(), t.critical_path.size());
  }
}

// ---- The page -----------------------------------------------------------------------

TEST(TimelinePage, HtmlEscape) {
  // An ampersand that the escaping itself adds must not be escaped again: '<' becomes "&lt;" and
  // not "&amp;lt;".
  EXPECT_EQ(html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  EXPECT_EQ(html_escape("plain"), "plain");
}

TEST(TimelinePage, SelfContainedWithTheDataInline) {
  PhaseTimeline t = small_timeline();
  // The snapshot name contains the data placeholder itself. It must stay as plain text in the
  // title, so a replacement that searched the finished title again would put the JSON in the wrong
  // place.
  t.snapshot = "<b>@DATA@</b>";
  const std::string page = timeline_page(t);
  EXPECT_THAT(
      page, testing::HasSubstr("<title>Exchange phase 7 \u2014 &lt;b&gt;@DATA@&lt;/b&gt;</title>"));
  // The JSON must stand in the script element exactly as `timeline_json` returns it. HTML
  // character references are not decoded inside a script element, so HTML escaping would spoil the
  // data.
  EXPECT_THAT(page, testing::HasSubstr("<script type=\"application/json\" id=\"timeline-data\">" +
                                       timeline_json(t) + "</script>"));
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("@TITLE@")));
  // Nothing is loaded from elsewhere.
  for (const char* external : {"http:", "https:", "//cdn", "<link", "src=", "@import", "url("})
    EXPECT_THAT(page, testing::Not(testing::HasSubstr(external))) << external;
  // The template's own data placeholder is the only one and has been filled.
  EXPECT_EQ(std::string(kTimelinePageTemplate).find("@DATA@"),
            std::string(kTimelinePageTemplate).rfind("@DATA@"));
}

// ---- Command line ----------------------------------------------------------------------

struct ArgumentCase {
  // The list starts with the program name, as in `main`, so its size is the argument count passed
  // to the parser.
  std::vector<const char*> argv;
  int status;  // -1 when the arguments parse
};

TEST(TimelineArguments, Parse) {
  std::ostringstream out, err;
  // The phase is the largest 32-bit unsigned value and must be accepted; the table below refuses
  // 4294967296, one above it.
  const char* full[] = {
      "vexa-timeline",          "s.json", "--phase", "4294967295", "--select-widths",
      "--first-iteration-only", "-o",     "t.html"};
  const auto parsed = parse_timeline_arguments(8, full, out, err);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed,
            (TimelineArguments{"s.json", 4294967295u, true, true, "t.html", std::nullopt}));

  const std::vector<ArgumentCase> cases = {
      {{"vexa-timeline", "s.json", "--phase", "3", "--output", "t.html"}, -1},
      {{"vexa-timeline", "--help"}, 0},
      {{"vexa-timeline", "--version"}, 0},
      {{"vexa-timeline", "s.json", "--phase", "3"}, 2},                      // no output
      {{"vexa-timeline", "s.json", "-o", "t.html"}, 2},                      // no phase
      {{"vexa-timeline", "--phase", "3", "-o", "t.html"}, 2},                // no snapshot
      {{"vexa-timeline", "s.json", "--phase", "4294967296", "-o", "t"}, 2},  // above u32
      {{"vexa-timeline", "s.json", "--phase", "-1", "-o", "t"}, 2},
      {{"vexa-timeline", "s.json", "--phase", "0x5", "-o", "t"}, 2},
      {{"vexa-timeline", "s.json", "--phase", "1", "--phase", "2", "-o", "t"}, 2},
      {{"vexa-timeline", "s.json", "-p", "1", "-o", "t"}, 2},  // no short forms
      {{"vexa-timeline", "s.json", "--phase", "1", "-o", "t", "--iterations", "2"}, 2},
      // A flag takes no value, not even one that keeps it on.
      {{"vexa-timeline", "s.json", "--phase", "1", "-o", "t", "--select-widths=0"}, 2},
      {{"vexa-timeline", "s.json", "--phase", "1", "-o", "t", "--select-widths=true"}, 2},
      {{"vexa-timeline", "s.json", "--phase", "1", "-o", "t", "--first-iteration-only=false"}, 2},
      {{"vexa-timeline", "--help=1"}, 2},
      {{"vexa-timeline", "--version="}, 2},
      // ... while the value of an option may read like one.
      {{"vexa-timeline", "s.json", "--phase", "1", "-o", "--select-widths=0"}, -1},
  };
  for (const ArgumentCase& c : cases) {
    // New streams for each case, so that text from an earlier case cannot satisfy the check for
    // output below.
    std::ostringstream o, e;
    const auto result =
        parse_timeline_arguments(static_cast<int>(c.argv.size()), c.argv.data(), o, e);
    const std::string joined = testing::PrintToString(c.argv);
    if (c.status < 0) {
      EXPECT_TRUE(result.has_value()) << joined << e.str();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << joined;
    EXPECT_EQ(result.error(), c.status) << joined;
    // The exit status decides which stream must hold text: help and version, with status 0, print
    // on the first, and a refused command line, with status 2, on the second.
    EXPECT_EQ(c.status == 0 ? o.str().empty() : e.str().empty(), false) << joined;
  }
  std::ostringstream flag_out, flag_err;
  const char* flag[] = {"vexa-timeline",           "s.json", "--phase", "1", "-o", "t",
                        "--first-iteration-only=0"};
  // Only the text printed for the refused flag is checked here.
  static_cast<void>(parse_timeline_arguments(7, flag, flag_out, flag_err));
  EXPECT_EQ(flag_err.str(),
            "--first-iteration-only was given a disallowed flag override\n"
            "Run with --help for more information.\n");
  std::ostringstream o, e;
  const char* version[] = {"vexa-timeline", "--version"};
  // Only the version text is checked here.
  static_cast<void>(parse_timeline_arguments(2, version, o, e));
  EXPECT_EQ(o.str(), version_text("vexa-timeline") + "\n");
}

// ---- Writing the file ---------------------------------------------------------------------

class OutputFile : public testing::Test {
 protected:
  // The process id keeps test processes that run at once apart. The folder is emptied first, since
  // the tests count its entries and a leftover from an earlier process with the same id would
  // change the number.
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vexa_timeline_out_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string slurp(const fs::path& path) {
    // Binary mode reads the bytes as they are, without translating line ends on platforms that do
    // so.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts the direct entries of the test folder, files and folders alike, without descending. A
  // temporary file left beside the target therefore raises the number.
  size_t entries() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(OutputFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "t.html";
  // The unnamed stream closes the file at the end of this statement, so the old content is on disk
  // before it is replaced.
  std::ofstream(target) << "old";
  ASSERT_TRUE(write_file_atomically(target.string(), "new page").has_value());
  EXPECT_EQ(slurp(target), "new page");
  // The one entry is the target itself, so no temporary file remains beside it.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFile, AFailureNamesThePathOverTheSystemError) {
  // The parent folder does not exist, so the write must fail instead of creating it.
  const fs::path target = dir_ / "missing" / "t.html";
  const auto written = write_file_atomically(target.string(), "page");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(
      written.error().long_form(),
      "write " + target.string() + "\n\nCaused by:\n    No such file or directory (os error 2)");
  // The failed write must leave nothing behind, neither the missing folder nor a temporary file.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(OutputFile, AFolderAsTargetKeepsTheFolderAndRemovesTheTemporaryFile) {
  // A file cannot replace an existing folder, so the write fails with a target that is present.
  const fs::path target = dir_ / "folder";
  fs::create_directories(target);
  const auto written = write_file_atomically(target.string(), "page");
  ASSERT_FALSE(written.has_value());
  // Just the outer message is compared here; the text of the system's cause is left open.
  EXPECT_EQ(written.error().messages().front(), "write " + target.string());
  EXPECT_TRUE(fs::is_directory(target));
  // The folder used as the target is the one entry left, which shows that the temporary file was
  // removed after the failure.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace vexa
