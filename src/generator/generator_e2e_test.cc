// End-to-end runs of the built `vexa-snapshot-gen`: exit status, standard
// output and standard error of its failures.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

/// Runs of the built generator in a scratch folder of their own.
class GeneratorEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vexa_generator_e2e_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Runs the program with `args`, standard input closed to /dev/null.
  ProgramRun run(const std::vector<std::string>& args) {
    return run_program(VEXA_SNAPSHOT_GEN_BIN, args, dir_);
  }

  /// The scratch folder.
  fs::path dir_;
};

TEST_F(GeneratorEndToEnd, VersionNamesTheProgram) {
  const ProgramRun r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vexa-snapshot-gen 0.1.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(GeneratorEndToEnd, AFlagGivenAValueIsAUsageError) {
  // Not even a value that keeps the flag on.
  const std::pair<std::string, std::string> cases[] = {
      {"--stats=0", "--stats"}, {"--stats=false", "--stats"}, {"--stats=true", "--stats"},
      {"--stats=", "--stats"},  {"--help=0", "--help"},       {"--version=1", "--version"},
  };
  for (const auto& [argument, flag] : cases) {
    const fs::path output = dir_ / "flag.json";
    const ProgramRun r = run({"--phases", "1", argument, "-o", output.string()});
    EXPECT_EQ(r.status, 2) << argument;
    EXPECT_EQ(r.out, "") << argument;
    EXPECT_EQ(r.err, flag +
                         " was given a disallowed flag override\nRun with --help for more "
                         "information.\n")
        << argument;
    EXPECT_FALSE(fs::exists(output)) << argument;
  }
}

TEST_F(GeneratorEndToEnd, ASnapshotTooLargeToHoldFailsBeforeAnyFileIsWritten) {
  const fs::path output = dir_ / "huge.json";
  const ProgramRun r =
      run({"--phases", "4294967295", "--transfers", "4294967295", "-o", output.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: cannot hold a snapshot of --phases 4294967295 --transfers 4294967295\n\n"
            "Caused by:\n    Cannot allocate memory (os error 12)\n");
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace vexa
