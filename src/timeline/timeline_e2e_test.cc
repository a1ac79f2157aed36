// End-to-end runs of the built `vexa-timeline` next to the built `vexa-tests`:
// the same fingerprint for every phase and option set, the same failure
// reports and exit statuses, and no file left behind by a failing run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/snapshot_loading.h"
#include "testing/program_run.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder for pages, input files and the captured output of the programs.
// Some tests count the entries of this folder to show that no temporary file was left, so a test
// that adds a file must adjust its count.
class TimelineEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name, so leftovers are removed before the folder is made.
    dir_ = fs::path(testing::TempDir()) / ("vexa_timeline_e2e_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program` with `args`, standard input closed to /dev/null.
  ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    // The captured stdout and stderr land in dir_ too, which is why the directory counts below
    // include two extra entries.
    return run_program(program, args, dir_);
  }

  ProgramRun timeline(const std::vector<std::string>& args) { return run(VEXA_TIMELINE_BIN, args); }
  ProgramRun tests(const std::vector<std::string>& args) { return run(VEXA_TESTS_BIN, args); }

  fs::path dir_;
};

// Returns the 16 hex digits of the first fingerprint in the output, or an empty string when there
// is none. Two outputs without a fingerprint therefore compare equal, so a caller has to check the
// length or the status first.
std::string fingerprint(const std::string& out) {
  static const std::regex pattern("rowFingerprint=([0-9a-f]{16})");
  std::smatch m;
  return std::regex_search(out, m, pattern) ? m[1].str() : "";
}

// The two example snapshots and the seven golden ones, nine files in all, as full paths.
std::vector<fs::path> snapshot_files() {
  std::vector<fs::path> files{fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json",
                              fs::path(VEXA_SOURCE_DIR) / "examples" / "pairable.json"};
  for (std::string_view name : testing_data::kGoldenSnapshots)
    files.push_back(testing_data::golden_snapshot_path(name));
  std::sort(files.begin(), files.end());
  return files;
}

// Runs both programs on the same snapshot, phase and options and takes vexa-tests as the
// reference, so no expected values are written down here. A combination that the reference refuses
// must be refused in the same way.
TEST_F(TimelineEndToEnd, FingerprintEqualsVexaTestsForEveryPhaseAndOptionSet) {
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--select-widths"},
      {"--first-iteration-only"},
      {"--select-widths", "--first-iteration-only"}};
  size_t drawn = 0;
  for (const fs::path& file : snapshot_files()) {
    // The snapshot is loaded in the test process only to learn which phases it holds; both
    // programs read the file again for themselves.
    const auto snapshot = load_snapshot(file.string());
    ASSERT_TRUE(snapshot.has_value()) << file;
    for (const ExchangeScheduleProblem& problem : snapshot->phases) {
      for (const std::vector<std::string>& options : option_sets) {
        const std::string phase = std::to_string(problem.phase);
        const fs::path html = dir_ / "t.html";
        // The page name is reused in every round. Without the removal, a page from the round
        // before would satisfy or break the existence checks below.
        fs::remove(html);
        std::vector<std::string> common{file.string(), "--phase", phase};
        common.insert(common.end(), options.begin(), options.end());
        std::vector<std::string> with_output = common;
        with_output.insert(with_output.end(), {"-o", html.string()});
        const std::string trace =
            file.filename().string() + " " + testing::PrintToString(with_output);

        const ProgramRun reference = tests(common);
        const ProgramRun drawn_run = timeline(with_output);
        EXPECT_EQ(drawn_run.status, reference.status) << trace;
        // The error output must agree on success as well as on failure, since this check comes
        // before the branch on the status.
        EXPECT_EQ(drawn_run.err, reference.err) << trace;
        // Failures are expected for some combinations: phase 5 of example.json with
        // --select-widths ends with status 1. Such a run must leave no page and print nothing, and
        // it is not counted as drawn.
        if (reference.status != 0) {
          EXPECT_FALSE(fs::exists(html)) << trace;
          EXPECT_EQ(drawn_run.out, "") << trace;
          continue;
        }
        // The length check comes first because fingerprint() gives an empty string on no match,
        // and two empty strings would pass the comparison that follows.
        ASSERT_EQ(fingerprint(drawn_run.out).size(), 16u) << trace << drawn_run.out;
        EXPECT_EQ(fingerprint(drawn_run.out), fingerprint(reference.out)) << trace;
        // The fingerprint must stand on a line of its own at the very end of the output.
        EXPECT_THAT(drawn_run.out,
                    testing::EndsWith("\nrowFingerprint=" + fingerprint(reference.out) + "\n"));
        EXPECT_TRUE(fs::exists(html)) << trace;
        ++drawn;
      }
    }
  }
  // Guards against loops that pass because they did nothing. Nine files with four option sets make
  // 36 runs if each file holds one phase, so passing 40 also needs files with several phases.
  EXPECT_GT(drawn, 40u);
}

// The golden outputs were worked out independently of this project.
TEST_F(TimelineEndToEnd, FingerprintsMatchTheGoldenReports) {
  const fs::path& golden = testing_data::kGolden;
  // The dot does not match a line break, so the phase and the fingerprint of one match come from
  // the same report line.
  static const std::regex line("phase=([0-9]+) .*rowFingerprint=([0-9a-f]{16})");
  const std::map<std::string, std::vector<std::string>> sets = {
      {"plain", {}}, {"widths", {"--select-widths"}}, {"firstonly", {"--first-iteration-only"}}};
  size_t compared = 0;
  for (std::string_view name : testing_data::kGoldenSnapshots) {
    const fs::path snapshot = testing_data::golden_snapshot_path(name);
    for (const auto& [set, options] : sets) {
      const fs::path expected_file = golden / "expected" / (std::string(name) + "." + set + ".txt");
      // The match iterators below point into this string, so it must outlive the loop over them.
      const std::string expected = slurp(expected_file);
      EXPECT_FALSE(expected.empty()) << "cannot read " << expected_file;
      // Each report line gives one run: its phase becomes the --phase argument and its fingerprint
      // the expected value. A phase without a fingerprint in the report is not run.
      for (auto it = std::sregex_iterator(expected.begin(), expected.end(), line);
           it != std::sregex_iterator(); ++it) {
        std::vector<std::string> args{snapshot.string(), "--phase", (*it)[1].str(), "-o",
                                      (dir_ / "g.html").string()};
        args.insert(args.end(), options.begin(), options.end());
        const ProgramRun r = timeline(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(fingerprint(r.out), (*it)[2].str()) << testing::PrintToString(args);
        ++compared;
      }
    }
  }
  // Seven snapshots with three option sets make 21 reports, so one matching line in each is
  // enough. If the pattern stopped matching, the loop would compare nothing and this check would
  // fail.
  EXPECT_GT(compared, 20u);
}

TEST_F(TimelineEndToEnd, StartUpFailuresReportAsVexaTestsDoes) {
  const fs::path bad = dir_ / "bad.json";
  // The text ends where the value of tile_count should stand, so it is a syntax error at the end
  // of the file. The stream is a temporary, closed at the end of the statement, so the text is on
  // disk before a program reads it.
  std::ofstream(bad) << "{\"schema_version\": 3, \"tile_count\": ";
  const fs::path wrong_version = dir_ / "v2.json";
  std::ofstream(wrong_version) << "{\"schema_version\": 2, \"tile_count\": 4, \"phases\": []}";
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  // The cases are a file that does not exist, cut-off JSON, schema version 2, a phase the snapshot
  // does not hold, and a phase that fails only with --select-widths; other tests draw phase 5
  // without that option.
  const std::vector<std::vector<std::string>> cases = {
      {(dir_ / "missing.json").string(), "--phase", "1"}, {bad.string(), "--phase", "1"},
      {wrong_version.string(), "--phase", "1"},           {example, "--phase", "99"},
      {example, "--phase", "5", "--select-widths"},
  };
  for (const std::vector<std::string>& args : cases) {
    const fs::path html = dir_ / "t.html";
    std::vector<std::string> with_output = args;
    with_output.insert(with_output.end(), {"-o", html.string()});
    const ProgramRun reference = tests(args);
    const ProgramRun r = timeline(with_output);
    EXPECT_EQ(reference.status, 1);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_THAT(r.err, testing::StartsWith("Error: "));
    // The whole text is compared with the reference, so a change of wording in shared code does
    // not break this test, but a difference between the two programs does.
    EXPECT_EQ(r.err, reference.err) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(html));
  }
}

// Uses the failing combination of phase 5 and --select-widths on a target that already exists. The
// old content must survive, and the entry count shows that no temporary file stays beside it.
TEST_F(TimelineEndToEnd, AFailingPhaseKeepsAnEarlierFile) {
  const fs::path html = dir_ / "t.html";
  std::ofstream(html) << "earlier";
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const ProgramRun r = timeline({example, "--phase", "5", "--select-widths", "-o", html.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(html), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            3);  // + stdout, stderr
}

// The parent folder is missing, so the phase can be scheduled but the page cannot be written.
// Standard output must stay empty, so the summary may not be printed before the write has
// succeeded.
TEST_F(TimelineEndToEnd, AnUnwritableOutputFailsAfterScheduling) {
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const fs::path html = dir_ / "no-such-folder" / "t.html";
  const ProgramRun r = timeline({example, "--phase", "1", "-o", html.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: write " + html.string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(TimelineEndToEnd, TheOutputIsWrittenThroughLinksIntoDevicesAndKeepsItsMode) {
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const std::vector<std::string> phase{example, "--phase", "5", "-o"};
  // The shared arguments end with -o, so appending the output path completes the command line.
  auto with_output = [&](const std::string& output) {
    std::vector<std::string> args = phase;
    args.push_back(output);
    return args;
  };

  // A device stays a device (as root the rename would have replaced it).
  const ProgramRun null = timeline(with_output("/dev/null"));
  ASSERT_EQ(null.status, 0) << null.err;
  EXPECT_THAT(null.out, testing::HasSubstr(" timeline=/dev/null\nrowFingerprint="));
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  // A rename over the path would have left a regular file here, which this test for a character
  // device would notice.
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  // A link is followed; the file it names keeps its mode.
  const fs::path page = dir_ / "page.html";
  std::ofstream(page) << "old";
  // The mode 0640 differs from the 0644 a new file gets under the common umask 022 and from the
  // 0600 of mkstemp, so a page that took over the mode of a fresh file would be noticed.
  ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
  // The link target is relative and resolves against the folder of the link, not against the
  // working directory of the program.
  fs::create_symlink("page.html", dir_ / "link.html");
  const ProgramRun linked = timeline(with_output((dir_ / "link.html").string()));
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(fingerprint(linked.out), fingerprint(null.out));
  // is_symlink looks at the link itself and does not follow it, so a link replaced by a regular
  // file fails here.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.html"));
  EXPECT_THAT(slurp(page), testing::StartsWith("<!DOCTYPE html>"));
  ASSERT_EQ(::stat(page.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // A full device fails the run.
  const ProgramRun full = timeline(with_output("/dev/full"));
  // On Linux, writes to /dev/full fail with ENOSPC, which is error 28. A buffered write may report
  // this only on flush or close, so those results matter as well.
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err,
            "Error: write /dev/full\n\nCaused by:\n    No space left on device (os error 28)\n");
  // Nothing was left beside the targets: the page, the link, stdout, stderr.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

// One faulty order and the end of the message it must cause.
struct OrderFault {
  std::vector<size_t> order;
  std::string error;  // after "Error: order {file}"
};

// Phase 5 has 16 transfers, so a valid order holds the ids 0 to 15 once each. The first list is
// too short, the second has 99 in place of 15, and the third has a second 5 in place of 6. The
// last two have the right length, so the length check does not hide their faults.
TEST_F(TimelineEndToEnd, AnOrderThatIsNoPermutationIsNamed) {
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const std::vector<OrderFault> faults = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, " has 12 transfer ids; phase 5 has 16 transfers"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 99},
       ": transfer id 99 is out of range (phase 5 has 16 transfers)"},
      {{0, 1, 2, 3, 4, 5, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}, ": transfer id 5 appears twice"},
  };
  const fs::path html = dir_ / "t.html";
  for (const OrderFault& fault : faults) {
    const fs::path order = dir_ / "order.json";
    std::string ids;
    for (const size_t id : fault.order) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // Opening the stream truncates the file, so each round replaces the order of the round before.
    std::ofstream(order) << "{\"phase\": 5, \"order\": [" << ids << "]}";
    const ProgramRun r =
        timeline({example, "--phase", "5", "-o", html.string(), "--order", order.string()});
    EXPECT_EQ(r.status, 1) << fault.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: order " + order.string() + fault.error + "\n");
    EXPECT_FALSE(fs::exists(html));
  }
}

// The ids 39 down to 0 form a full permutation, so the checks on length, range and repeats have
// nothing to report. The refusal comes from the scheduler, whose message does not name the order
// file.
TEST_F(TimelineEndToEnd, APermutationAgainstTheDependenciesKeepsTheSchedulersText) {
  const fs::path snapshot = testing_data::golden_snapshot_path("g2-hazards-repeat.json");
  const fs::path order = dir_ / "order.json";
  std::string reversed;
  for (int id = 39; id >= 0; --id) reversed += std::to_string(id) + (id == 0 ? "" : ",");
  std::ofstream(order) << "{\"phase\": 1, \"order\": [" << reversed << "]}";
  const fs::path html = dir_ / "t.html";
  const ProgramRun r =
      timeline({snapshot.string(), "--phase", "1", "-o", html.string(), "--order", order.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: exchange-schedule invariant failed: exchange order is not a topological "
            "permutation\n");
  EXPECT_FALSE(fs::exists(html));
}

// The three command lines lack the output, lack the phase, and give a phase that is not a decimal
// number. Status 2 keeps these apart from the status 1 of a run that fails later.
TEST_F(TimelineEndToEnd, UsageErrorsExitTwo) {
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{example, "--phase", "1"},
                                             {example, "-o", "x.html"},
                                             {example, "--phase", "one", "-o", "x.html"}}) {
    const ProgramRun r = timeline(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TimelineEndToEnd, ThePageIsOneSelfContainedFile) {
  const std::string example = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";
  const fs::path html = dir_ / "t.html";
  const ProgramRun r = timeline({example, "--phase", "5", "-o", html.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // These counts belong to phase 5 of example.json and change with that file.
  EXPECT_THAT(r.out, testing::StartsWith("phase=5 transfers=16 destinations=60 rows=8 "));
  const std::string page = slurp(html);
  EXPECT_THAT(page, testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(page, testing::HasSubstr("\"phase\":5,"));
  // The page holds the fingerprint as a string, since a JavaScript number cannot hold every 64-bit
  // value exactly.
  EXPECT_THAT(page, testing::HasSubstr("\"rowFingerprint\":\"" + fingerprint(r.out) + "\""));
  // Searches for the bare text, so any absolute web address in the page fails the test, even one
  // in a comment or in the embedded data.
  EXPECT_THAT(page, testing::Not(testing::HasSubstr("http")));
}

}  // namespace
}  // namespace vexa
