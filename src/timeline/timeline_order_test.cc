/*
 * Tests an explicit transfer order from its JSON text to the drawn schedule. The reading and
 * checking tests run tables of good and bad input, the first through temporary files and the
 * second through in-memory orders. One test parses the command line option that names the file.
 * The last two pass orders straight to the scheduler: the order stored by a production run must
 * reproduce that run's schedule, and an order that breaks the dependencies must be refused.
 */
#include "timeline/timeline_order.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot_loading.h"
#include "result/schedule_validation.h"
#include "scheduling/reuse/schedule_cache.h"
#include "scheduling/scheduling_options.h"
#include "testing/test_data.h"
#include "timeline/timeline_arguments.h"
#include "timeline/timeline_schedule.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};

namespace fs = std::filesystem;

// A file under the test's temporary folder holding `text`.
fs::path order_file(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run at once from sharing a file, and `name` keeps the
  // cases of one process apart.
  const fs::path path =
      fs::temp_directory_path() / ("vexa-timeline-order-" + std::to_string(::getpid()) + name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller reads it.
  std::ofstream(path) << text;
  return path;
}

struct OrderFileCase {
  const char* text;
  uint32_t phase;
  std::optional<std::vector<size_t>> order;  // nothing: the read fails
};

TEST(TimelineOrder, ReadsAnObjectOrAnArrayOfThem) {
  // An empty order is a successful read and differs from `nullopt`, which stands for a failure.
  // Unknown keys, negative ids, nested arrays and cut-off text fail the read as a whole, with no
  // partial order returned.
  const std::vector<OrderFileCase> cases = {
      {R"({"phase": 3, "order": [2, 0, 1]})", 3, std::vector<size_t>{2, 0, 1}},
      {R"({"order": [1, 0], "phase": 3})", 3, std::vector<size_t>{1, 0}},
      {R"([{"phase": 1, "order": [0]}, {"phase": 2, "order": [1, 0]}])", 2,
       std::vector<size_t>{1, 0}},
      {R"({"phase": 3, "order": []})", 3, std::vector<size_t>{}},
      {R"({"phase": 3, "order": [2, 0, 1]})", 4, std::nullopt},  // another phase
      {R"({"phase": 3})", 3, std::nullopt},                      // no order
      {R"({"phase": 3, "order": [-1]})", 3, std::nullopt},
      {R"({"phase": 3, "order": [1], "extra": 0})", 3, std::nullopt},
      {R"({"phase": 3, "order": [[1]]})", 3, std::nullopt},
      {R"([[{"phase": 3, "order": [1]}]])", 3, std::nullopt},
      {R"({"phase": 3, "order": [1)", 3, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    const fs::path path = order_file(std::to_string(i), cases[i].text);
    const ProgramResult<std::vector<size_t>> read = read_phase_order(path.string(), cases[i].phase);
    // The file is removed before the assertions, because a failing ASSERT returns from the test
    // and would leave it behind.
    fs::remove(path);
    // Both optionals must agree here, as the comparison below dereferences the two of them.
    ASSERT_EQ(read.has_value(), cases[i].order.has_value());
    if (read) {
      EXPECT_EQ(*read, *cases[i].order);
    }
  }
  EXPECT_FALSE(read_phase_order("/nonexistent/order.json", 1));
}

struct OrderCheckCase {
  std::vector<size_t> order;
  size_t transfers;
  const char* refusal;  // null: accepted
};

TEST(TimelineOrder, AcceptsOnlyAPermutationOfThePhasesTransfers) {
  // The count is judged before the ids: {0, 1} for one transfer also holds the out-of-range id 1,
  // yet the message is about the count. With a matching count, the ids are judged in file order.
  const std::vector<OrderCheckCase> cases = {
      {{2, 0, 1}, 3, nullptr},
      {{}, 0, nullptr},
      {{0, 1}, 3, "order o.json has 2 transfer ids; phase 7 has 3 transfers"},
      {{0}, 3, "order o.json has 1 transfer id; phase 7 has 3 transfers"},
      {{0, 1}, 1, "order o.json has 2 transfer ids; phase 7 has 1 transfer"},
      {{0, 1, 2, 3}, 3, "order o.json has 4 transfer ids; phase 7 has 3 transfers"},
      {{}, 3, "order o.json has 0 transfer ids; phase 7 has 3 transfers"},
      {{0, 3, 1}, 3, "order o.json: transfer id 3 is out of range (phase 7 has 3 transfers)"},
      {{size_t{1} << 40, 0},
       2,
       "order o.json: transfer id 1099511627776 is out of range (phase 7 has 2 transfers)"},
      {{1, 0, 1}, 3, "order o.json: transfer id 1 appears twice"},
      {{2, 2, 2, 0}, 4, "order o.json: transfer id 2 appears 3 times"},
      // The first fault in the file's order is named.
      {{0, 0, 9}, 3, "order o.json: transfer id 0 appears twice"},
      {{9, 0, 0}, 3, "order o.json: transfer id 9 is out of range (phase 7 has 3 transfers)"},
  };
  for (const OrderCheckCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.order));
    // The check works on the order passed in, so this test writes no file; the path and the phase
    // 7 appear in the expected messages.
    const ProgramResult<void> checked = check_phase_order("o.json", 7, c.order, c.transfers);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().long_form(), c.refusal);
  }
}

TEST(TimelineOrder, ParsesTheOrderOption) {
  std::ostringstream out, err;
  const char* argv[] = {"vexa-timeline", "s.json",  "--phase", "2", "-o",
                        "t.html",        "--order", "o.json"};
  const auto parsed = parse_timeline_arguments(8, argv, out, err);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->order, std::optional<std::string>("o.json"));
}

// The production order of a width-selection run, drawn through --order, is
// the production schedule itself.
TEST(TimelineOrder, TheProductionOrderGivesTheProductionPrograms) {
  for (std::string_view name : testing_data::kGoldenSnapshots) {
    const auto snapshot = load_snapshot(testing_data::golden_snapshot_path(name).string());
    ASSERT_TRUE(snapshot);
    for (const ExchangeScheduleProblem& problem : snapshot->phases) {
      SCOPED_TRACE(std::string(name) + " phase " + std::to_string(problem.phase));
      // A new cache for each phase holds no recipe, so the production run does the full
      // optimization and leaves the recipe whose order is drawn below.
      ExchangeScheduleCache cache;
      const auto expected = cache.schedule_problem(snapshot->tile_count, problem, kOneCpu);
      // A phase that the production run cannot schedule gives no order to draw.
      if (!expected) continue;
      const auto drawn =
          schedule_timeline_order(snapshot->tile_count, problem, TransferWidths::Chosen, kOneCpu,
                                  cache.recipe(problem.phase)->order);
      ASSERT_TRUE(drawn) << drawn.error().to_string();
      // `first` is the problem rebuilt with the chosen widths and `second` is its finished result.
      EXPECT_EQ(drawn->scheduled, expected->first);
      EXPECT_EQ(drawn->result.programs, expected->second.programs);
      EXPECT_EQ(drawn->result.activities, expected->second.activities);
      EXPECT_EQ(drawn->result.horizon, expected->second.horizon);
      EXPECT_EQ(drawn->placements.size(), problem.transfers.size());
    }
  }
}

// Any topological order is drawn as a valid schedule; any other is refused.
TEST(TimelineOrder, PlacesAnyTopologicalOrderAndRefusesOthers) {
  const auto snapshot =
      load_snapshot(testing_data::golden_snapshot_path("g2-hazards-repeat.json").string());
  ASSERT_TRUE(snapshot);
  const ExchangeScheduleProblem& problem = snapshot->phases.front();
  std::vector<size_t> order(problem.transfers.size());
  std::iota(order.begin(), order.end(), size_t{0});  // every edge runs forward
  // With the widths as given, the order indexes the problem's own transfers and no production run
  // is needed first.
  const auto drawn = schedule_timeline_order(snapshot->tile_count, problem, TransferWidths::AsGiven,
                                             kOneCpu, order);
  ASSERT_TRUE(drawn) << drawn.error().to_string();
  EXPECT_TRUE(validate_exchange_schedule(snapshot->tile_count, drawn->scheduled, drawn->result));
  // The reversed order is still a permutation, so a check of ids alone would accept it. It is the
  // dependency edges, now running backward, that make the scheduler refuse it.
  std::reverse(order.begin(), order.end());
  EXPECT_FALSE(schedule_timeline_order(snapshot->tile_count, problem, TransferWidths::AsGiven,
                                       kOneCpu, order));
  // An empty order must fail as well, even though nothing here has compared its length with the
  // transfer count.
  EXPECT_FALSE(
      schedule_timeline_order(snapshot->tile_count, problem, TransferWidths::AsGiven, kOneCpu, {}));
}

}  // namespace
}  // namespace vexa
