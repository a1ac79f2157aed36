// End-to-end runs of the built `vexa-snapshot-gen`: exit status, standard
// output and standard error of its failures.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "testing/file_size_limit.h"
#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

/// Runs of the built generator in a scratch folder of their own.
class GeneratorEndToEnd : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time in separate folders. Clearing
  // the folder before creating it matters when an earlier process with the same id left files
  // behind, because some tests compare the folder's whole contents.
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

  /// The names in the scratch folder other than the run's captured
  /// standard output and error, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "stdout.txt" && name != "stderr.txt") found.push_back(name);
    }
    // directory_iterator promises no order, so the sort is what lets callers compare against a
    // fixed list.
    std::sort(found.begin(), found.end());
    return found;
  }

  /// The scratch folder.
  fs::path dir_;
};

TEST_F(GeneratorEndToEnd, VersionNamesTheProgram) {
  const ProgramRun r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version_text("vexa-snapshot-gen") + "\n");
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
    // `--phases 1` and the output path are acceptable by themselves, so the flag's value is the
    // only thing left to refuse. Status 2 marks a usage error in these tests, and 1 a run that
    // failed after its arguments were accepted.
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
  // 4294967295 is the largest 32-bit value, so both counts pass the option checks and the refusal
  // comes from their product, nearly 2^64 transfers. Hence status 1 and not 2.
  const ProgramRun r =
      run({"--phases", "4294967295", "--transfers", "4294967295", "-o", output.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: cannot hold a snapshot of --phases 4294967295 --transfers 4294967295\n\n"
            "Caused by:\n    Cannot allocate memory (os error 12)\n");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(GeneratorEndToEnd, AFullDeviceFailsTheRun) {
  // On Linux /dev/full opens normally and fails every write with ENOSPC, which is error 28, so the
  // run gets as far as writing its output before it fails.
  const ProgramRun r = run({"--phases", "2", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: write /dev/full\n\nCaused by:\n    No space left on device (os error 28)\n");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

using testing_support::ScopedFileSizeLimit;

TEST_F(GeneratorEndToEnd, AFailedRunLeavesAnExistingFileUntouched) {
  const fs::path output = dir_ / "kept.json";
  // A complete snapshot without phases, so a file that was truncated, extended or partly replaced
  // no longer equals it.
  const std::string old = "{\"schema_version\":3,\"tile_count\":4,\"phases\":[\n]}\n";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(output, std::ios::binary) << old;

  // Failing part way through the file: more than 64 KiB of snapshot.
  {
    // The limit lives only inside these braces, so the runs further down fail for their own
    // reasons and not for this one.
    const ScopedFileSizeLimit limit(64 * 1024);
    const ProgramRun r =
        run({"--phases", "4", "--transfers", "2000", "--tiles", "64", "-o", output.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: write " + output.string() +
                         "\n\nCaused by:\n    File too large (os error 27)\n");
  }
  EXPECT_EQ(slurp(output), old);
  EXPECT_EQ(names(), std::vector<std::string>{"kept.json"});

  // Failing before any byte: a snapshot too large to hold, and a usage error.
  const std::vector<std::vector<std::string>> failing = {
      {"--phases", "4294967295", "--transfers", "4294967295"},
      {"--seed", "-1"},
  };
  // Taken by value so that the output option can be appended. The first case fails with status 1
  // and the second with 2, so only a nonzero status is asked of both.
  for (std::vector<std::string> args : failing) {
    args.insert(args.end(), {"-o", output.string()});
    const ProgramRun r = run(args);
    EXPECT_NE(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(slurp(output), old) << testing::PrintToString(args);
    EXPECT_EQ(names(), std::vector<std::string>{"kept.json"});
  }
}

TEST_F(GeneratorEndToEnd, AnIntegerIsPlainDecimalDigitsInItsRange) {
  // Two checks produce the two wordings. Where an option has a narrower range, that check answers
  // first and also refuses text it cannot read as a number, such as `010x` and `1e1`. `--tiles
  // 0x10` gets past it, as 16 lies in 2..1472, and is then refused for not being plain decimal
  // digits. The bounds in that second message are those of the integer type.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--seed", "-1"}, "--seed: value -1 is not a decimal integer in 0..18446744073709551615"},
      {{"--seed", "18446744073709551616"},
       "--seed: value 18446744073709551616 is not a decimal integer in 0..18446744073709551615"},
      {{"--seed", "0x10"},
       "--seed: value 0x10 is not a decimal integer in 0..18446744073709551615"},
      {{"--seed=+1"}, "--seed: value +1 is not a decimal integer in 0..18446744073709551615"},
      {{"--phase-id-step", "0"}, "--phase-id-step: Value 0 not in range 1 to 4294967295"},
      {{"--phase-id-step", "4294967296"},
       "--phase-id-step: Value 4294967296 not in range 1 to 4294967295"},
      {{"--phase-id-step", "0x1"},
       "--phase-id-step: value 0x1 is not a decimal integer in 0..4294967295"},
      {{"--tiles", "0x10"}, "--tiles: value 0x10 is not a decimal integer in 0..65535"},
      {{"--tiles", "1473"}, "--tiles: Value 1473 not in range 2 to 1472"},
      {{"--phases", "4294967296"},
       "--phases: value 4294967296 is not a decimal integer in 0..4294967295"},
      {{"--transfers", " 5"}, "--transfers: value  5 is not a decimal integer in 0..4294967295"},
      {{"--min-words", "010x"}, "--min-words: Value 010x not in range 1 to 4148"},
      {{"--max-words", "+64"}, "--max-words: value +64 is not a decimal integer in 0..4294967295"},
      {{"--max-iterations", "0x10"},
       "--max-iterations: value 0x10 is not a decimal integer in 0..4294967295"},
      {{"--max-destinations", "1e1"}, "--max-destinations: Value 1e1 not in range 2 to 1471"},
      {{"--first-phase-id", "-0"},
       "--first-phase-id: value -0 is not a decimal integer in 0..4294967295"},
  };
  const fs::path output = dir_ / "refused.json";
  for (const auto& [options, message] : cases) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-o", output.string()});
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\nRun with --help for more information.\n");
    EXPECT_FALSE(fs::exists(output)) << message;
  }
  // The largest values of the types still count.
  const ProgramRun largest = run({"--seed", "18446744073709551615", "--phases", "2",
                                  "--first-phase-id", "4294967294", "-o", output.string()});
  EXPECT_EQ(largest.status, 0) << largest.err;
  // The accepted run writes to the path the refused ones were given, so this also shows that they
  // left nothing else behind.
  EXPECT_EQ(names(), std::vector<std::string>{"refused.json"});
}

}  // namespace
}  // namespace vexa
