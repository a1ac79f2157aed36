// Reproduces the expected outputs of the shared golden snapshots: each file
// under each option set, run from the snapshots folder with its bare name,
// compared exactly after masking the millisecond values.

#include <sys/wait.h>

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
#include "testing/test_data.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

const fs::path& kGolden = testing_data::kGolden;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs vexa-tests with `args` inside `dir`; returns "rc=..\n--- stdout\n..--- stderr\n..".
std::string run_in(const fs::path& dir, const std::string& args) {
  const fs::path out = fs::temp_directory_path() / ("golden-" + std::to_string(::getpid()) + ".out");
  const fs::path err = fs::temp_directory_path() / ("golden-" + std::to_string(::getpid()) + ".err");
  const std::string command = "cd '" + dir.string() + "' && '" VEXA_TESTS_BIN "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string result = "rc=" + std::to_string(rc) + "\n--- stdout\n" + read_file(out) +
                       "--- stderr\n" + read_file(err);
  fs::remove(out);
  fs::remove(err);
  return result;
}

std::string mask_milliseconds(const std::string& text) {
  static const std::regex ms("(Ms=)[0-9]+\\.[0-9]+");
  return std::regex_replace(text, ms, "$1<ms>");
}

struct GoldenCase {
  std::string snapshot;
  std::string set;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.snapshot << " " << c.set; }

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
  std::string options;
  if (c.set == "widths") options = "--select-widths";
  if (c.set == "replay") options = "--select-widths --replay-cache --iterations 2";
  if (c.set == "firstonly") options = "--first-iteration-only --warmup 1 --iterations 2";
  if (c.set == "dump") {
    std::FILE* file = std::fopen(snapshot.c_str(), "rb");
    ASSERT_NE(file, nullptr) << "cannot read " << snapshot;
    const SnapshotReadResult loaded = read_snapshot(file);
    std::fclose(file);
    ASSERT_TRUE(loaded.has_value());
    const uint16_t tile = loaded->phases.at(0).transfers.at(0).destinations.at(0).tile;
    options = "--dump-tile " + std::to_string(tile);
  }
  const fs::path expected_file = kGolden / "expected" / (c.snapshot + "." + c.set + ".txt");
  ASSERT_TRUE(fs::is_regular_file(snapshot)) << "cannot read " << snapshot;
  ASSERT_TRUE(fs::is_regular_file(expected_file)) << "cannot read " << expected_file;
  const std::string expected = read_file(expected_file);
  EXPECT_EQ(mask_milliseconds(run_in(snapshot.parent_path(), c.snapshot + " " + options)),
            expected);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, Golden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           std::string name = info.param.snapshot + "_" + info.param.set;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vexa
