// Reproduces the expected outputs of the shared golden snapshots: each file
// under each option set, run from the snapshots folder with its bare name,
// compared exactly after masking the millisecond values.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot_reader.h"
#include "testing/program_run.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

const fs::path& kGolden = testing_data::kGolden;

// Runs vexa-tests with `args` inside `dir`; returns "rc=..\n--- stdout\n..--- stderr\n..".
std::string run_in(const fs::path& dir, const std::vector<std::string>& args) {
  // The process ID keeps test processes running side by side from sharing, and then deleting, one
  // scratch directory.
  const fs::path scratch =
      fs::path(testing::TempDir()) / ("vexa_golden_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  ProgramRunOptions options;
  options.working_directory = dir;
  const ProgramRun r = run_program(VEXA_TESTS_BIN, args, scratch, options);
  fs::remove_all(scratch);
  return "rc=" + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Keeps the "Ms=" and replaces the number, so totalMs=12.345 becomes totalMs=<ms>. Only the actual
// output passes through here, so the expected files must already contain <ms>.
std::string mask_milliseconds(const std::string& text) {
  static const std::regex ms("(Ms=)[0-9]+\\.[0-9]+");
  return std::regex_replace(text, ms, "$1<ms>");
}

// The set picks the options and is also part of the expected file's name.
struct GoldenCase {
  std::string snapshot;
  std::string set;
};

// GoogleTest finds this by its name and signature and uses it to show the case in failure
// messages.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.snapshot << " " << c.set; }

// Pairs every snapshot with every option set. A set added here needs its options in the test below
// and an expected file per snapshot.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  for (std::string_view snapshot : testing_data::kGoldenSnapshots) {
    for (const char* set : {"dump", "firstonly", "plain", "replay", "widths"})
      cases.push_back({std::string(snapshot), set});
  }
  return cases;
}

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, ReproducesExpectedOutput) {
  const GoldenCase& c = GetParam();
  const fs::path snapshot = kGolden / "snapshots" / c.snapshot;
  // The "plain" set matches none of the branches and runs with the snapshot alone.
  std::vector<std::string> args{c.snapshot};
  if (c.set == "widths") args.insert(args.end(), {"--select-widths"});
  if (c.set == "replay")
    args.insert(args.end(), {"--select-widths", "--replay-cache", "--iterations", "2"});
  if (c.set == "firstonly")
    args.insert(args.end(), {"--first-iteration-only", "--warmup", "1", "--iterations", "2"});
  if (c.set == "dump") {
    std::FILE* file = std::fopen(snapshot.c_str(), "rb");
    ASSERT_NE(file, nullptr) << "cannot read " << snapshot;
    const SnapshotReadResult loaded = read_snapshot(file);
    std::fclose(file);
    ASSERT_TRUE(loaded.has_value());
    // The tile is taken from the snapshot, so the dump shows one that receives data. If a list is
    // empty, at() throws and the test fails instead of reading out of bounds.
    const uint16_t tile = loaded->phases.at(0).transfers.at(0).destinations.at(0).tile;
    args.insert(args.end(), {"--dump-tile", std::to_string(tile)});
  }
  const fs::path expected_file = kGolden / "expected" / (c.snapshot + "." + c.set + ".txt");
  // Checked before the program runs, so that a missing file is reported as such and not as a
  // difference in output.
  ASSERT_TRUE(fs::is_regular_file(snapshot)) << "cannot read " << snapshot;
  ASSERT_TRUE(fs::is_regular_file(expected_file)) << "cannot read " << expected_file;
  const std::string expected = slurp(expected_file);
  EXPECT_EQ(mask_milliseconds(run_in(snapshot.parent_path(), args)), expected);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, Golden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<GoldenCase>& instance) {
                           // GoogleTest parameter names may hold only letters, digits and
                           // underscores, so "a.json" with "dump" becomes a_json_dump. Names must
                           // also be unique, so snapshots may not differ in punctuation alone.
                           std::string name = instance.param.snapshot + "_" + instance.param.set;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vexa
