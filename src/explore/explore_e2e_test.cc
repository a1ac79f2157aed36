#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "app/version.h"
#include "app/worker_limit.h"
#include "explore/explore_arguments.h"
#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"
#include "snapshot/snapshot_writer.h"
#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The path is fixed when the test is built, so it does not depend on the directory the test is
// started from.
const std::string kExample = std::string(VEXA_SOURCE_DIR) + "/examples/example.json";

// More evaluations than a test ever waits for: a search that only an
// interrupt ends.
const std::string kEndless = "100000000000";

// When a run is sent SIGINT: once `watched` holds `lines` lines (0: once it
// exists), and a moment later, so that the search is under way.
struct InterruptPoint {
  fs::path watched;
  long lines = 0;
};

[[nodiscard]] bool reached(const InterruptPoint& point) {
  if (!fs::exists(point.watched)) return false;
  const std::string text = slurp(point.watched);
  return std::count(text.begin(), text.end(), '\n') >= point.lines;
}

// Runs vexa-explore with standard output to `out` (a file, or a device such
// as /dev/full) and standard error to `scratch`/stderr.txt, with SIGINT at
// its default action (a shell starts a background job ignoring SIGINT, and
// the explorer keeps ignoring it then). With `interrupt`, SIGINT is sent once
// the point is reached. A run that has not ended after two minutes is
// killed and fails the test.
ProgramRun run_explorer(const std::vector<std::string>& args, const fs::path& out,
                        const fs::path& scratch, const std::optional<InterruptPoint>& interrupt) {
  ProgramRun r;
  r.out_file = out;
  const fs::path err = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string program = VEXA_EXPLORE_BIN;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return r;

  bool sent = false;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program hangs; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return r;
    }
    if (interrupt && !sent && reached(*interrupt)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(kill(pid, SIGINT), 0);
      sent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sent, interrupt.has_value()) << "the run ended before it was interrupted";
  EXPECT_TRUE(WIFEXITED(wstatus)) << "the program must exit, not crash";
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (fs::is_regular_file(out)) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// What a phase's summary line says.
// The line naming the resource a phase's critical path runs through.
constexpr const char* kCriticalLine =
    R"(phase=\d+ criticalResource=((send|receive|memory|dependency):\d+|none) criticalShare=\d+\.\d\d)";

struct PhaseSummary {
  uint32_t phase = 0;
  std::string best_horizon;
  std::string fingerprint;
};

// The summary lines of `out`; every line must be a bound line or a summary.
std::vector<PhaseSummary> phase_summaries(const std::string& out) {
  const std::regex bound_line(
      R"(phase=\d+ bound=(endpoint|chain|resource|disjunctive|cycle|clique|solver) cycles=\d+( limit=[a-z-]+)?)");
  const std::regex phase_line(
      R"(phase=(\d+) productionHorizonCycles=\d+ bestHorizonCycles=(\d+) improvementPercent=\d+\.\d\d )"
      R"(lowerBoundCycles=\d+ lowerBoundKind=[a-z]+ optimalityGapPercent=\d+\.\d\d )"
      R"(provenOptimal=(true|false) evaluations=\d+ secondsToBest=\d+\.\d\d\d rowFingerprint=([0-9a-f]{16}) )"
      R"(foundBy=[a-z-]+)");
  const std::regex critical_line(kCriticalLine);
  std::vector<PhaseSummary> summaries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, phase_line))
      summaries.push_back({static_cast<uint32_t>(std::stoul(m[1])), m[2], m[4]});
    else if (!std::regex_match(line, bound_line) && !std::regex_match(line, critical_line))
      ADD_FAILURE() << "unexpected line: " << line;
  }
  return summaries;
}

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
  const auto parsed = parse_explore_arguments(18, full, out, err);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(
      *parsed,
      (ExploreArguments{
          {"s.json"}, {3, 1}, 10, 50, 4, 9, true, true, "o.json", "r.jsonl", false, std::nullopt}));

  const char* corpus[] = {"vexa-explore", "a.json", "c", "--summary", "--summary-json", "s.jsonl"};
  const auto summarized = parse_explore_arguments(6, corpus, out, err);
  ASSERT_TRUE(summarized);
  EXPECT_EQ(summarized->snapshots, (std::vector<std::string>{"a.json", "c"}));
  EXPECT_TRUE(summarized->summary);
  EXPECT_EQ(summarized->summary_json, "s.jsonl");

  const std::vector<ArgumentCase> cases = {
      {{"vexa-explore", "s.json"}, -1},
      {{"vexa-explore", "a.json", "b.json", "--phase", "2", "c.json"}, -1},
      {{"vexa-explore", "s.json", "--summary=true"}, 2},  // a flag with a value
      {{"vexa-explore", "s.json", "--summary-json"}, 2},  // no file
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
    std::string line;
    for (const char* a : c.argv) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    std::ostringstream o, e;
    const auto r = parse_explore_arguments(static_cast<int>(c.argv.size()), c.argv.data(), o, e);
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
  EXPECT_EQ(o.str(), version_text("vexa-explore") + "\n");
}

// The example, limited by evaluations: the lines in their form, the same
// result on a second run, and the two files.
TEST_F(ExploreRun, ReportsEveryPhaseAndRepeatsItself) {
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
      R"(phase=(2|4) bound=(endpoint|chain|resource|disjunctive|cycle|clique|solver) cycles=\d+( limit=[a-z-]+)?)");
  const std::regex phase_line(
      R"(phase=(2|4) productionHorizonCycles=\d+ bestHorizonCycles=\d+ improvementPercent=\d+\.\d\d )"
      R"(lowerBoundCycles=\d+ lowerBoundKind=[a-z]+ optimalityGapPercent=\d+\.\d\d )"
      R"(provenOptimal=(true|false) evaluations=\d+ secondsToBest=\d+\.\d\d\d rowFingerprint=[0-9a-f]{16} )"
      R"(foundBy=[a-z-]+)");
  const std::regex critical_line(kCriticalLine);
  std::istringstream lines(first.out);
  size_t bounds = 0, phases = 0, criticals = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, bound_line))
      ++bounds;
    else if (std::regex_match(line, phase_line))
      ++phases;
    else if (std::regex_match(line, critical_line) && criticals < phases)
      ++criticals;  // right after its summary line
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  EXPECT_EQ(bounds, 12u);
  EXPECT_EQ(phases, 2u);
  EXPECT_EQ(criticals, 2u);

  const std::string orders = slurp(dir_ / "o.json");
  const std::string records = slurp(dir_ / "r.jsonl");
  const ProgramRun again = run(args);
  ASSERT_EQ(again.status, 0);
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
  EXPECT_EQ(order_doc[1]["order"].Size(), 16u);
  std::istringstream record_lines(records);
  size_t count = 0;
  for (std::string line; std::getline(record_lines, line); ++count) {
    rapidjson::Document r;
    r.Parse(line.c_str());
    ASSERT_TRUE(r.IsObject()) << line;
    for (const char* key :
         {"phase", "production_horizon_cycles", "best_horizon_cycles", "improvement_percent",
          "lower_bound_cycles", "lower_bound_kind", "bounds", "optimality_gap_percent",
          "proven_optimal", "evaluations", "seconds_to_best", "row_fingerprint", "foundBy"})
      EXPECT_TRUE(r.HasMember(key)) << key;
    EXPECT_LE(r["lower_bound_cycles"].GetUint(), r["best_horizon_cycles"].GetUint());
    EXPECT_LE(r["best_horizon_cycles"].GetUint(), r["production_horizon_cycles"].GetUint());
  }
  EXPECT_EQ(count, 2u);
}

// A --jobs count past the limit is a usage error before anything is read,
// built or written; the limit itself is accepted.
TEST_F(ExploreRun, RefusesMoreJobsThanTheLimitBeforeRunning) {
  const size_t threads = std::thread::hardware_concurrency();
  const size_t limit = worker_limit(threads);
  const fs::path records = dir_ / "r.jsonl";
  for (const size_t jobs : {limit + 1, size_t{1'000'000'000'000'000'000}}) {
    SCOPED_TRACE(jobs);
    // A snapshot that does not exist: the count is refused before it is read.
    const ProgramRun r = run({(dir_ / "none.json").string(), "--jobs", std::to_string(jobs),
                              "--json", records.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              *check_worker_count(jobs, threads) + "\nRun with --help for more information.\n");
    EXPECT_FALSE(fs::exists(records));
  }
  const ProgramRun most =
      run({kExample, "--phase", "2", "--evaluations", "10", "--jobs", std::to_string(limit)});
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_EQ(phase_summaries(most.out).size(), 1u);
}

struct InterruptCase {
  const char* name;
  std::vector<std::string> phases;
  // What holds the first output line: the --json file, or standard output.
  bool watch_standard_output;
  std::vector<uint32_t> explored;
  const char* err;
};

// SIGINT during a search: the phase under way is finished with its best
// order so far and reported, the rest skipped, both files written with the
// phases explored, and the run exits 130 with one line saying so.
TEST_F(ExploreRun, AnInterruptKeepsWhatWasFound) {
  const std::vector<InterruptCase> cases = {
      {"one phase",
       {"--phase", "2"},
       false,
       {2},
       "Error: interrupted: 1 of 1 phase explored, its search cut short\n"},
      // Phase 1 is proven optimal at once, phase 2's search never ends.
      {"three phases",
       {"--phase", "1", "--phase", "2", "--phase", "5"},
       true,
       {1, 2},
       "Error: interrupted: 2 of 3 phases explored, the last one's search cut short\n"},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "stdout.txt", records = dir_ / "r.jsonl", orders = dir_ / "o.json";
    fs::remove(records);
    std::vector<std::string> args = {kExample, "--evaluations",  kEndless,      "--jobs",       "2",
                                     "--json", records.string(), "--order-out", orders.string()};
    args.insert(args.end(), c.phases.begin(), c.phases.end());
    const ProgramRun r = run_explorer(
        args, out, dir_,
        InterruptPoint{c.watch_standard_output ? out : records, c.watch_standard_output ? 1 : 0});
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, c.err);

    const std::vector<PhaseSummary> summaries = phase_summaries(r.out);
    ASSERT_EQ(summaries.size(), c.explored.size());
    for (size_t i = 0; i < summaries.size(); ++i) EXPECT_EQ(summaries[i].phase, c.explored[i]);

    // One record per phase explored, saying what its line says.
    std::istringstream record_lines(slurp(records));
    size_t count = 0;
    for (std::string line; std::getline(record_lines, line); ++count) {
      rapidjson::Document record;
      record.Parse(line.c_str());
      ASSERT_TRUE(record.IsObject()) << line;
      ASSERT_LT(count, summaries.size());
      EXPECT_EQ(record["phase"].GetUint(), summaries[count].phase);
      EXPECT_EQ(std::to_string(record["best_horizon_cycles"].GetUint()),
                summaries[count].best_horizon);
      EXPECT_EQ(record["row_fingerprint"].GetString(), summaries[count].fingerprint);
    }
    EXPECT_EQ(count, summaries.size());

    // Every order written replays to the schedule reported.
    rapidjson::Document order_doc;
    order_doc.Parse(slurp(orders).c_str());
    ASSERT_FALSE(order_doc.HasParseError());
    ASSERT_EQ(order_doc.IsArray() ? order_doc.Size() : 1u, summaries.size());
    for (const PhaseSummary& s : summaries) {
      SCOPED_TRACE(s.phase);
      const ProgramRun replay =
          run_program(VEXA_TIMELINE_BIN,
                      {kExample, "--phase", std::to_string(s.phase), "-o",
                       (dir_ / "t.html").string(), "--order", orders.string()},
                      dir_);
      EXPECT_EQ(replay.status, 0) << replay.err;
      EXPECT_NE(replay.out.find(" horizonCycles=" + s.best_horizon + " "), std::string::npos)
          << replay.out;
      EXPECT_NE(replay.out.find("rowFingerprint=" + s.fingerprint + "\n"), std::string::npos)
          << replay.out;
    }
  }
}

// A standard output that cannot be written ends the run at the first phase,
// before its record is written.
TEST_F(ExploreRun, AFullStandardOutputEndsTheRunAtOnce) {
  const fs::path records = dir_ / "r.jsonl";
  const ProgramRun r =
      run_explorer({kExample, "--evaluations", "100", "--jobs", "2", "--json", records.string()},
                   "/dev/full", dir_, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: write standard output\n\nCaused by:\n    No space left on device (os error 28)\n");
  EXPECT_TRUE(fs::exists(records));
  EXPECT_EQ(slurp(records), "");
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

// The summary's lines: the snapshot counts, then one line per pattern.
const std::regex kSummaryLine(
    R"(snapshots=\d+ failedSnapshots=\d+|)"
    R"(pattern=([a-z-]+) phases=(\d+) improvedPhases=\d+ medianImprovementPercent=\d+\.\d\d )"
    R"(medianOptimalityGapPercent=\d+\.\d\d provenOptimalPhases=\d+ )"
    R"(provenOptimalPercent=\d+\.\d\d foundBy=([a-z-]+:\d+(,[a-z-]+:\d+)*|none))");

// `text` without the times, which no two runs share.
std::string timeless(const std::string& text) {
  const std::regex seconds(R"(secondsToBest=[0-9.]+|"seconds_to_best":[0-9.]+)");
  return std::regex_replace(text, seconds, "");
}

// The lines of `text` that `line` matches.
std::vector<std::string> matching_lines(const std::string& text, const std::regex& line) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (std::regex_match(l, line)) found.push_back(l);
  return found;
}

// Writes a snapshot of every generator pattern, two phases each, into
// `folder` (the last ones in a subfolder); returns their paths, sorted.
std::vector<std::string> write_pattern_corpus(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const PhasePattern pattern : kAllPhasePatterns) {
    GeneratorOptions options;
    options.tile_count = 16;
    options.phase_count = 2;
    options.transfers = 12;
    options.max_words = 300;
    options.patterns = {pattern};
    const std::string name = std::string(phase_pattern_name(pattern)) + ".json";
    const fs::path path =
        pattern >= PhasePattern::Hazards ? folder / "later" / name : folder / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(write_snapshot_file(generate_snapshot(options).value(), path.string()));
    paths.push_back(path.generic_string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A folder of generated snapshots: each named before its phases, every
// pattern summarised once with its two phases, all phases last; the same
// again on a second run; the summary file says what the lines say, and
// each record names its snapshot first.
TEST_F(ExploreRun, SummarisesAFolderPerPattern) {
  const std::vector<std::string> paths = write_pattern_corpus(dir_ / "corpus");
  const std::vector<std::string> args = {(dir_ / "corpus").string(),
                                         "--evaluations",
                                         "40",
                                         "--jobs",
                                         "2",
                                         "--summary",
                                         "--summary-json",
                                         (dir_ / "s.jsonl").string(),
                                         "--json",
                                         (dir_ / "r.jsonl").string()};
  const ProgramRun first = run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");

  std::vector<std::string> named;
  for (const std::string& line : matching_lines(first.out, std::regex("snapshot=.*")))
    named.push_back(line.substr(9));
  EXPECT_EQ(named, paths);
  EXPECT_EQ(phase_summaries(
                std::regex_replace(first.out, std::regex("(snapshot|snapshots|pattern)=.*\n"), ""))
                .size(),
            22u);

  // The summary comes last, a line per pattern in the generator's order.
  const std::string summary = first.out.substr(first.out.find("snapshots="));
  const std::vector<std::string> summary_lines = matching_lines(summary, kSummaryLine);
  ASSERT_EQ(summary_lines.size(), std::size(kAllPhasePatterns) + 2) << summary;
  EXPECT_EQ(summary_lines.front(), "snapshots=11 failedSnapshots=0");
  for (size_t i = 0; i < std::size(kAllPhasePatterns); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summary_lines[i + 1], m, kSummaryLine));
    EXPECT_EQ(m[1].str(), phase_pattern_name(kAllPhasePatterns[i]));
    EXPECT_EQ(m[2], "2");
  }
  EXPECT_THAT(summary_lines.back(), ::testing::StartsWith("pattern=all phases=22 "));

  const ProgramRun again = run(args);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(timeless(again.out), timeless(first.out));

  // The summary records hold the numbers of the lines.
  std::istringstream records(slurp(dir_ / "s.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(records, line));
  EXPECT_EQ(line, "{\"snapshots\":11,\"failed_snapshots\":0}");
  for (size_t i = 1; std::getline(records, line); ++i) {
    ASSERT_LT(i, summary_lines.size());
    rapidjson::Document r;
    r.Parse(line.c_str());
    ASSERT_TRUE(r.IsObject()) << line;
    std::string found_by;
    for (const auto& f : r["found_by"].GetArray())
      found_by += fmt::format("{}{}:{}", found_by.empty() ? "" : ",", f["name"].GetString(),
                              f["phases"].GetUint());
    EXPECT_EQ(
        fmt::format("pattern={} phases={} improvedPhases={} medianImprovementPercent={:.2f} "
                    "medianOptimalityGapPercent={:.2f} provenOptimalPhases={} "
                    "provenOptimalPercent={:.2f} foundBy={}",
                    r["pattern"].GetString(), r["phases"].GetUint(), r["improved_phases"].GetUint(),
                    r["median_improvement_percent"].GetDouble(),
                    r["median_optimality_gap_percent"].GetDouble(),
                    r["proven_optimal_phases"].GetUint(), r["proven_optimal_percent"].GetDouble(),
                    found_by.empty() ? "none" : found_by),
        summary_lines[i]);
  }

  // Each phase record starts with the snapshot it came from.
  std::istringstream phase_records(slurp(dir_ / "r.jsonl"));
  size_t count = 0;
  for (; std::getline(phase_records, line); ++count) {
    rapidjson::Document r;
    r.Parse(line.c_str());
    ASSERT_TRUE(r.IsObject()) << line;
    EXPECT_EQ(r.MemberBegin()->name.GetString(), std::string("snapshot"));
    EXPECT_EQ(r["snapshot"].GetString(), paths[count / 2]);
  }
  EXPECT_EQ(count, 22u);
}

// One snapshot file: without --summary the output is what it always was;
// with it the same lines come first, then the summary, naming no snapshot.
TEST_F(ExploreRun, OneSnapshotKeepsItsOutputAndAddsTheSummary) {
  const std::vector<std::string> args = {kExample, "--evaluations", "200", "--jobs", "2"};
  const ProgramRun plain = run(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(phase_summaries(plain.out).size(), 5u);
  std::vector<std::string> summarized = args;
  summarized.push_back("--summary");
  const ProgramRun with = run(summarized);
  ASSERT_EQ(with.status, 0) << with.err;
  const size_t start = with.out.find("snapshots=1 failedSnapshots=0\n");
  ASSERT_NE(start, std::string::npos) << with.out;
  EXPECT_EQ(timeless(with.out.substr(0, start)), timeless(plain.out));
  EXPECT_EQ(matching_lines(with.out.substr(start), kSummaryLine).size(),
            static_cast<size_t>(std::count(with.out.begin() + static_cast<std::ptrdiff_t>(start),
                                           with.out.end(), '\n')));
  EXPECT_NE(with.out.find("\npattern=all phases=5 "), std::string::npos) << with.out;

  // The summary's file alone leaves standard output as it was.
  std::vector<std::string> recorded = args;
  recorded.insert(recorded.end(), {"--summary-json", (dir_ / "s.jsonl").string()});
  const ProgramRun file_only = run(recorded);
  ASSERT_EQ(file_only.status, 0) << file_only.err;
  EXPECT_EQ(timeless(file_only.out), timeless(plain.out));
  EXPECT_THAT(slurp(dir_ / "s.jsonl"),
              ::testing::StartsWith("{\"snapshots\":1,\"failed_snapshots\":0}\n"
                                    "{\"pattern\":"));
}

struct FailingCorpusCase {
  const char* name;
  // The snapshots (relative to the test's folder) and further options.
  std::vector<std::string> args;
  int status;
  // Standard error, with DIR for the test's folder.
  std::string err;
  // The summary's first line and the phases summarised.
  std::string counts;
  size_t phases;
};

// A snapshot that fails among others is told at once and skipped; the run
// goes on, summarises what it explored and fails with one Error: line
// naming every snapshot that failed. One snapshot alone fails as it did,
// summarised all the same.
TEST_F(ExploreRun, AFailingSnapshotIsToldSkippedAndFailsTheRun) {
  fs::copy_file(kExample, dir_ / "a.json");
  fs::copy_file(kExample, dir_ / "c.json");
  std::ofstream(dir_ / "broken.json") << "{\"schema_version\": 3,";
  const std::vector<FailingCorpusCase> cases = {
      {"a missing file among three",
       {"a.json", "missing.json", "c.json", "--phase", "1", "--phase", "2"},
       1,
       "vexa-explore: DIR/missing.json: open DIR/missing.json: No such file or directory (os "
       "error 2)\nError: 1 of 3 snapshots failed: DIR/missing.json\n",
       "snapshots=3 failedSnapshots=1",
       4},
      {"an unreadable file and a missing phase",
       {"broken.json", "a.json", "--phase", "2", "--phase", "5"},
       1,
       "",
       "snapshots=2 failedSnapshots=1",
       2},
      {"one snapshot without the phase",
       {"a.json", "--phase", "99"},
       1,
       "Error: snapshot does not contain phase 99\n",
       "snapshots=1 failedSnapshots=1",
       0},
  };
  for (const FailingCorpusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a.ends_with(".json") ? (dir_ / a).string() : a);
    const fs::path summary = dir_ / "s.jsonl";
    fs::remove(summary);
    args.insert(args.end(), {"--evaluations", "20", "--jobs", "2", "--summary", "--summary-json",
                             summary.string()});
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty())
      EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("DIR"), dir_.string()));
    else
      EXPECT_THAT(r.err, ::testing::MatchesRegex(
                             "vexa-explore: .*broken.json: parse .*\nError: 1 of 2 snapshots "
                             "failed: .*broken.json\n"));
    EXPECT_NE(r.out.find(c.counts + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pattern=all phases=" + std::to_string(c.phases) + " "), std::string::npos)
        << r.out;
    const std::string records = slurp(summary);
    EXPECT_EQ(records.substr(0, records.find('\n')),
              std::regex_replace(c.counts, std::regex(R"(snapshots=(\d+) failedSnapshots=(\d+))"),
                                 R"({"snapshots":$1,"failed_snapshots":$2})"));
  }
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

// A corpus with no snapshot, or --order-out over a corpus, is refused before
// anything runs or is written.
TEST_F(ExploreRun, RefusesAnEmptyCorpusAndOrdersOfMany) {
  fs::create_directories(dir_ / "empty" / "inner");
  fs::create_directories(dir_ / "one");
  fs::copy_file(kExample, dir_ / "one" / "a.json");
  const std::string d = dir_.string();
  const std::vector<UsageCase> cases = {
      {"an empty folder", {d + "/empty"}, "Error: no snapshot (*.json) found in " + d + "/empty\n"},
      {"two empty folders",
       {d + "/empty", d + "/empty/inner"},
       "Error: no snapshot (*.json) found in " + d + "/empty, " + d + "/empty/inner\n"},
      {"orders of a folder",
       {d + "/one", "--order-out", d + "/o.json"},
       "Error: --order-out needs a single snapshot file\n"},
      {"orders of two files",
       {kExample, kExample, "--order-out", d + "/o.json"},
       "Error: --order-out needs a single snapshot file\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", d + "/r.jsonl", "--summary"});
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "r.jsonl"));
    EXPECT_FALSE(fs::exists(dir_ / "o.json"));
  }
}

// SIGINT in a corpus run: the phase under way is reported, the rest
// skipped, the summary made over the phases explored, status 130.
TEST_F(ExploreRun, AnInterruptedCorpusIsSummarisedAsFarAsItGot) {
  fs::copy_file(kExample, dir_ / "a.json");
  fs::copy_file(kExample, dir_ / "b.json");
  const fs::path out = dir_ / "stdout.txt", records = dir_ / "r.jsonl";
  // Phase 1 is proven optimal at once, phase 2's search never ends.
  const ProgramRun r = run_explorer(
      {(dir_ / "a.json").string(), (dir_ / "b.json").string(), "--phase", "1", "--phase", "2",
       "--evaluations", kEndless, "--jobs", "2", "--json", records.string(), "--summary"},
      out, dir_, InterruptPoint{records, 1});
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err,
            "Error: interrupted: 1 of 2 snapshots and 2 phases explored, the last phase's search "
            "cut short\n");
  EXPECT_EQ(matching_lines(r.out, std::regex("snapshot=.*")),
            std::vector<std::string>{"snapshot=" + (dir_ / "a.json").string()});
  EXPECT_NE(r.out.find("\nsnapshots=2 failedSnapshots=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\npattern=all phases=2 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexa
