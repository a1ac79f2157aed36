/*
 * Tests the command line at two levels: the parser is called directly with argument arrays, and
 * the built program is run with its exit status, output and files checked. Runs of the program are
 * limited by evaluations where results are compared, because a time limit would not repeat. Each
 * test of the program works in a temporary directory of its own.
 */
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "explore/explore_arguments.h"
#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The path is fixed when the test is built, so it does not depend on the directory the test is
// started from.
const std::string kExample = std::string(VEXA_SOURCE_DIR) + "/examples/example.json";

// Gives each test a fresh directory and removes it afterwards. The process ID and the test name
// are both in its name, so tests running at the same time do not touch each other's files.
class ExploreRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vexa-explore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ProgramRun run(const std::vector<std::string>& args) {
    return run_program(VEXA_EXPLORE_BIN, args, dir_);
  }
  fs::path dir_;
};

// The arguments include the program name at index 0, which the parser skips.
struct ArgumentCase {
  std::vector<const char*> argv;
  int status;  // -1 when the arguments parse
};

TEST(ExploreArguments, ParseAndRefuse) {
  std::ostringstream out, err;
  const char* full[] = {"vexa-explore",    "s.json",
                        "--phase",         "3",
                        "--phase",         "1",
                        "--evaluations",   "50",
                        "--jobs",          "4",
                        "--seed",          "9",
                        "--select-widths", "--first-iteration-only",
                        "--order-out",     "o.json",
                        "--json",          "r.jsonl"};
  // The count must match the array, which has 18 entries including the program name.
  const auto parsed = parse_explore_arguments(18, full, out, err);
  ASSERT_TRUE(parsed);
  // The phases keep their command-line order, and the seconds stay at the default of 10 although
  // evaluations are set.
  EXPECT_EQ(*parsed,
            (ExploreArguments{"s.json", {3, 1}, 10, 50, 4, 9, true, true, "o.json", "r.jsonl"}));

  const std::vector<ArgumentCase> cases = {
      {{"vexa-explore", "s.json"}, -1},
      {{"vexa-explore", "s.json", "--seconds", "3"}, -1},
      {{"vexa-explore", "--help"}, 0},
      {{"vexa-explore", "--version"}, 0},
      {{"vexa-explore"}, 2},  // no snapshot
      {{"vexa-explore", "s.json", "--seconds", "1", "--evaluations", "2"}, 2},
      {{"vexa-explore", "s.json", "--jobs", "-1"}, 2},
      {{"vexa-explore", "s.json", "--jobs", "0x10"}, 2},
      {{"vexa-explore", "s.json", "--seed", "18446744073709551616"}, 2},  // past 64 bits
      {{"vexa-explore", "s.json", "--select-widths=true"}, 2},            // a flag with a value
      {{"vexa-explore", "s.json", "--first-iteration-only=false"}, 2},
      {{"vexa-explore", "s.json", "-h"}, 2},  // no short options
      {{"vexa-explore", "s.json", "--unknown"}, 2},
  };
  for (const ArgumentCase& c : cases) {
    // Joins the arguments so that a failure shows which command line caused it.
    std::string line;
    for (const char* a : c.argv) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    std::ostringstream o, e;
    const auto r = parse_explore_arguments(static_cast<int>(c.argv.size()), c.argv.data(), o, e);
    // A negative status marks a command line that must parse, so there is no error value to
    // compare.
    if (c.status < 0) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.status);
  }
  std::ostringstream o, e;
  const char* version[] = {"vexa-explore", "--version"};
  static_cast<void>(parse_explore_arguments(2, version, o, e));
  // The exact text is expected, so a change of the version number has to be made here too.
  EXPECT_EQ(o.str(), "vexa-explore 0.1.0\n");
}

// The example, limited by evaluations: the lines in their form, the same
// result on a second run, and the two files.
TEST_F(ExploreRun, ReportsEveryPhaseAndRepeatsItself) {
  // Two phases make the order file an array. Evaluations, thread count and the default seed are
  // all fixed, since the result depends on each of them.
  const std::vector<std::string> args = {kExample,
                                         "--phase",
                                         "2",
                                         "--phase",
                                         "4",
                                         "--evaluations",
                                         "300",
                                         "--jobs",
                                         "3",
                                         "--order-out",
                                         (dir_ / "o.json").string(),
                                         "--json",
                                         (dir_ / "r.jsonl").string()};
  const ProgramRun first = run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");  // not a terminal: no progress
  const std::regex bound_line(
      R"(phase=(2|4) bound=(endpoint|chain|resource|disjunctive|cycle|clique) cycles=\d+)");
  // The percentages allow no minus sign, so a best horizon reported as worse than production would
  // not match.
  const std::regex phase_line(
      R"(phase=(2|4) productionHorizonCycles=\d+ bestHorizonCycles=\d+ improvementPercent=\d+\.\d\d )"
      R"(lowerBoundCycles=\d+ lowerBoundKind=[a-z]+ optimalityGapPercent=\d+\.\d\d )"
      R"(provenOptimal=(true|false) evaluations=\d+ secondsToBest=\d+\.\d\d\d rowFingerprint=[0-9a-f]{16})");
  std::istringstream lines(first.out);
  size_t bounds = 0, phases = 0;
  for (std::string line; std::getline(lines, line);) {
    // Both patterns must match the whole line, and a line that fits neither is a failure, so stray
    // output is noticed.
    if (std::regex_match(line, bound_line))
      ++bounds;
    else if (std::regex_match(line, phase_line))
      ++phases;
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  // Six kinds for both phases would make twelve lines; ten means that not every kind is reported
  // for both.
  EXPECT_EQ(bounds, 10u);
  EXPECT_EQ(phases, 2u);

  // Read before the second run, which is given the same paths and writes these files again.
  const std::string orders = slurp(dir_ / "o.json");
  const std::string records = slurp(dir_ / "r.jsonl");
  const ProgramRun again = run(args);
  ASSERT_EQ(again.status, 0);
  // Elapsed time differs between runs, so it is cut from the text line and the JSON record before
  // comparing. The order file holds no times and must match exactly.
  const std::regex seconds(R"(secondsToBest=[0-9.]+|"seconds_to_best":[0-9.]+)");
  EXPECT_EQ(std::regex_replace(again.out, seconds, ""), std::regex_replace(first.out, seconds, ""));
  EXPECT_EQ(slurp(dir_ / "o.json"), orders);
  EXPECT_EQ(std::regex_replace(slurp(dir_ / "r.jsonl"), seconds, ""),
            std::regex_replace(records, seconds, ""));

  rapidjson::Document order_doc;
  order_doc.Parse(orders.c_str());
  ASSERT_TRUE(order_doc.IsArray());
  ASSERT_EQ(order_doc.Size(), 2u);
  EXPECT_EQ(order_doc[0]["phase"].GetUint(), 2u);
  // The second object belongs to phase 4, whose order has to list 16 transfers.
  EXPECT_EQ(order_doc[1]["order"].Size(), 16u);
  std::istringstream record_lines(records);
  size_t count = 0;
  // Each line is parsed as a JSON document of its own, and the loop counts one record per line.
  for (std::string line; std::getline(record_lines, line); ++count) {
    rapidjson::Document r;
    r.Parse(line.c_str());
    ASSERT_TRUE(r.IsObject()) << line;
    for (const char* key :
         {"phase", "production_horizon_cycles", "best_horizon_cycles", "improvement_percent",
          "lower_bound_cycles", "lower_bound_kind", "bounds", "optimality_gap_percent",
          "proven_optimal", "evaluations", "seconds_to_best", "row_fingerprint"})
      EXPECT_TRUE(r.HasMember(key)) << key;
    // With the next check this states the bracket: the lower bound is at most the best horizon,
    // which is at most the production horizon.
    EXPECT_LE(r["lower_bound_cycles"].GetUint(), r["best_horizon_cycles"].GetUint());
    EXPECT_LE(r["best_horizon_cycles"].GetUint(), r["production_horizon_cycles"].GetUint());
  }
  EXPECT_EQ(count, 2u);
}

// Status 1 stands for input that cannot be used, such as an unknown phase or a missing file, and
// status 2 for a wrong command line.
TEST_F(ExploreRun, FailsLikeVexaTests) {
  const ProgramRun missing = run({kExample, "--phase", "99", "--evaluations", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: snapshot does not contain phase 99\n");
  const ProgramRun absent = run({(dir_ / "none.json").string()});
  EXPECT_EQ(absent.status, 1);
  EXPECT_THAT(absent.err, ::testing::StartsWith("Error: open "));
  const ProgramRun usage = run({kExample, "--select-widths=1"});
  EXPECT_EQ(usage.status, 2);
  // The usage message goes to standard error, so a program reading standard output receives
  // nothing.
  EXPECT_EQ(usage.out, "");
}

}  // namespace
}  // namespace vexa
