/*
 * Checks the command-line parser, phase selection, header and time formatting, and the run loop of
 * the driver, all in process. The parser tests go through parse(), which turns a word list into
 * the parsed arguments plus whatever was printed. The run tests write a snapshot into a scratch
 * folder, call run_driver with a lambda in place of the real phase work, and then compare exit
 * status, standard output and standard error. Several of those lambdas read the output file from
 * inside a phase, because what is already on disk at that moment is part of what they check.
 */
#include "driver/driver.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/milliseconds.h"
#include "app/phase_selection.h"
#include "app/snapshot_loading.h"
#include "app/version.h"

namespace vexa {
namespace {

using testing::HasSubstr;

// The outcome of one parse: either the arguments or the exit status with which the program should
// end, together with the text sent to each stream.
struct Parsed {
  std::expected<Arguments, int> arguments;
  std::string out;
  std::string err;
};

// Takes the words as a user would type them. The program name goes in front because argument
// parsing starts at index 1, so an empty list still gives a count of 1.
Parsed parse(std::vector<const char*> words) {
  words.insert(words.begin(), "vexa-tests");
  std::ostringstream out, err;
  std::expected<Arguments, int> a =
      parse_arguments(static_cast<int>(words.size()), words.data(), out, err);
  return {std::move(a), out.str(), err.str()};
}

TEST(Arguments, Defaults) {
  const Parsed p = parse({"snap.json"});
  ASSERT_TRUE(p.arguments) << p.err;
  Arguments expected;
  expected.snapshot = "snap.json";
  EXPECT_EQ(*p.arguments, expected);
  // Spelled out as numbers because the comparison above takes its defaults from the same struct
  // and would follow a changed default without failing.
  EXPECT_EQ(p.arguments->warmup, 0u);
  EXPECT_EQ(p.arguments->iterations, 1u);
  EXPECT_EQ(p.out + p.err, "");
}

// Repeated --phase options add up in command-line order, in both the "--phase 9" and the
// "--phase=3" form, and the snapshot path may stand between options. 4294967295 is the largest
// 32-bit value and must still be accepted.
TEST(Arguments, EveryOption) {
  const Parsed p = parse({"--phase", "9", "snap.json", "--warmup", "2", "--iterations", "5",
                          "--phase", "4294967295", "--first-iteration-only", "--select-widths",
                          "--replay-cache", "--dump-tile", "17", "--phase=3"});
  ASSERT_TRUE(p.arguments) << p.err;
  const Arguments expected{"snap.json", {9, 4294967295u, 3}, 2, 5, true, true, true, 17};
  EXPECT_EQ(*p.arguments, expected);
}

// Both options end the parse without arguments, yet with status 0 and their text on standard
// output. Each help fragment is searched for separately, so their order is free, but a line break
// inside one of them would fail the test.
TEST(Arguments, HelpAndVersionExitZero) {
  const Parsed help = parse({"--help"});
  ASSERT_FALSE(help.arguments);
  EXPECT_EQ(help.arguments.error(), 0);
  EXPECT_EQ(help.err, "");
  for (const char* text :
       {"Replay and validate production exchange scheduling without VEXA hardware", "SNAPSHOT",
        "JSON snapshot written by vexa-trivial-test --export-exchange-schedule", "--phase PHASES",
        "Restrict the benchmark to these physical exchange phase IDs", "--warmup WARMUP=0",
        "Untimed scheduler/codegen runs before measurement", "--iterations ITERATIONS=1",
        "Timed scheduler/codegen runs per selected phase", "--first-iteration-only",
        "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe "
        "scheduler behavior used before Repeat-aware memory-element hazard checking",
        "--select-widths", "Include the production comparison of ordinary and paired transfers",
        "--replay-cache", "Populate the production recipe cache before timing, then measure replay",
        "--dump-tile DUMP_TILE", "Decode the generated exchange program for this logical tile",
        "--version", "--help"})
    EXPECT_THAT(help.out, HasSubstr(text));

  const Parsed version = parse({"--version"});
  ASSERT_FALSE(version.arguments);
  EXPECT_EQ(version.arguments.error(), 0);
  EXPECT_EQ(version.out, version_text("vexa-tests") + "\n");
  EXPECT_EQ(version.err, "");
}

// Every case must give status 2, an empty standard output and some message on standard error. The
// two overflow cases are the first values that no longer fit: 4294967296 is 2^32 and
// 18446744073709551616 is 2^64.
TEST(Arguments, UsageErrorsExitTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {},                                              // no SNAPSHOT
      {"a.json", "b.json"},                            // two positionals
      {"a.json", "--phase", "4294967296"},             // past u32
      {"a.json", "--phase", "-1"},                     // negative
      {"a.json", "--phase", "0x10"},                   // hexadecimal
      {"a.json", "--phase", "1", "2"},                 // one value per occurrence
      {"a.json", "--phase"},                           // no value
      {"a.json", "--warmup", "abc"},                   // not a number
      {"a.json", "--warmup", "18446744073709551616"},  // past the pointer width
      {"a.json", "--iterations", "1.5"},
      {"a.json", "--iterations", "+3"},
      {"a.json", "--dump-tile", " 4"},
      {"a.json", "--iterations", "2", "--iterations", "3"},
      {"a.json", "--unknown"},
      {"a.json", "-p", "1"},  // no short forms
      {"a.json", "-V"},
      {"-h"},
      // A flag takes no value, not even one that keeps it on.
      {"a.json", "--select-widths=0"},
      {"a.json", "--select-widths=false"},
      {"a.json", "--select-widths=true"},
      {"a.json", "--first-iteration-only=0"},
      {"a.json", "--replay-cache="},
      {"--help=0"},
      {"--version=1"},
  };
  for (const std::vector<const char*>& words : cases) {
    const Parsed p = parse(words);
    // The words joined by spaces, added to each check so that a failure tells which case it came
    // from.
    std::string shown;
    for (const char* w : words) shown += std::string(w) + " ";
    // Stops the test if the parse succeeded, since error() may only be read when no arguments are
    // held.
    ASSERT_FALSE(p.arguments) << shown;
    EXPECT_EQ(p.arguments.error(), 2) << shown;
    EXPECT_EQ(p.out, "") << shown;
    EXPECT_NE(p.err, "") << shown;
  }
  // The loop above only asks for some message; these two pin the exact wording, one for a value
  // out of range and one for a flag given a value.
  EXPECT_EQ(parse({"a.json", "--phase", "4294967296"}).err,
            "--phase: value 4294967296 is not a decimal integer in 0..4294967295\n"
            "Run with --help for more information.\n");
  EXPECT_EQ(parse({"a.json", "--first-iteration-only=0"}).err,
            "--first-iteration-only was given a disallowed flag override\n"
            "Run with --help for more information.\n");
}

// After "--" the next word is the snapshot path even though it looks like a flag, and the flag
// itself stays off.
TEST(Arguments, TextLikeAFlagWithAValueIsLeftToWhatTakesIt) {
  const Parsed positional = parse({"--", "--select-widths=0"});
  ASSERT_TRUE(positional.arguments) << positional.err;
  EXPECT_EQ(positional.arguments->snapshot, "--select-widths=0");
  EXPECT_FALSE(positional.arguments->select_widths);
  // The value of --phase, refused as a number rather than as a flag.
  EXPECT_EQ(parse({"a.json", "--phase", "--select-widths=0"}).err,
            "--phase: value --select-widths=0 is not a decimal integer in 0..4294967295\n"
            "Run with --help for more information.\n");
}

// A phase with one transfer from tile 0 to tile 1. It has two source addresses, so that cutting
// the list down to the first iteration has something to remove.
ExchangeScheduleProblem problem(ExchangePhaseId phase) {
  return {phase, {{0, {0x1000, 0x2000}, {{1, 0x3000}}, 4, ExchangeItemWidth::Word32}}};
}

// One selection request and its expected result. An empty error means success and selected is
// compared; otherwise only the error text is, and selected stays empty.
struct SelectionCase {
  std::string name;
  std::vector<uint32_t> phases;
  std::vector<ExchangePhaseId> selected;  // in order
  std::string error;
};

// The snapshot holds phases 1, 2, 3 and 5. Asking for {3, 1} yields 1 then 3, {9, 4} names 4
// because it is the smaller missing one, and {9, 9} reports the duplicate although 9 is missing
// too.
TEST(PhaseSelection, Cases) {
  const ExchangeScheduleSnapshot snapshot{3, 4, {problem(1), problem(2), problem(3), problem(5)}};
  const SelectionCase cases[] = {
      {"all phases without --phase", {}, {1, 2, 3, 5}, ""},
      {"snapshot order, not command-line order", {3, 1}, {1, 3}, ""},
      {"one phase", {5}, {5}, ""},
      {"a duplicate even when the phase exists",
       {5, 5},
       {},
       "--phase contains a duplicate phase ID"},
      {"the duplicate check comes first", {9, 9}, {}, "--phase contains a duplicate phase ID"},
      {"the smallest missing identifier", {9, 4}, {}, "snapshot does not contain phase 4"},
      {"missing among present ones", {1, 7, 3}, {}, "snapshot does not contain phase 7"},
  };
  for (const SelectionCase& c : cases) {
    const auto selected = select_phases(snapshot, c.phases);
    if (!c.error.empty()) {
      ASSERT_FALSE(selected) << c.name;
      EXPECT_EQ(selected.error().long_form(), c.error) << c.name;
      // A failed selection holds no list, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(selected) << c.name;
    std::vector<ExchangePhaseId> ids;
    // The selection is a list of pointers to problems; their phase numbers are enough to check
    // both content and order.
    for (const ExchangeScheduleProblem* p : *selected) ids.push_back(p->phase);
    EXPECT_EQ(ids, c.selected) << c.name;
  }
}

// The path is printed as given, with "dir/.." left in place. repeatAware is the opposite of
// first_iteration_only, and a phase count of 0 is printed like any other.
TEST(Driver, HeaderLine) {
  Arguments a;
  a.snapshot = "dir/../snap.json";
  a.warmup = 2;
  a.iterations = 7;
  EXPECT_EQ(
      header_line(a, 1472, 3),
      "snapshot=dir/../snap.json tiles=1472 phases=3 warmup=2 iterations=7 repeatAware=true\n");
  a.first_iteration_only = true;
  EXPECT_EQ(header_line(a, 4, 0),
            "snapshot=dir/../snap.json tiles=4 phases=0 warmup=2 iterations=7 repeatAware=false\n");
}

// Three decimals, rounded rather than cut: 1234567 ns is 1.234567 ms and prints as 1.235. In
// 3000.9996 ms the rounding carries into the whole part and gives 3001.000.
TEST(Driver, Milliseconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_milliseconds(milliseconds(nanoseconds(0))), "0.000");
  EXPECT_EQ(format_milliseconds(milliseconds(nanoseconds(1'234'567))), "1.235");
  EXPECT_EQ(format_milliseconds(milliseconds(nanoseconds(2'500'000'250))), "2500.000");
  EXPECT_EQ(format_milliseconds(milliseconds(nanoseconds(3'000'999'600))), "3001.000");
  EXPECT_DOUBLE_EQ(milliseconds(nanoseconds(1'500'000'000)), 1500.0);
}

// Changes the snapshot in place: in both phases the sources {0x1000, 0x2000} shrink to {0x1000}.
TEST(Driver, KeepFirstIteration) {
  ExchangeScheduleSnapshot s{3, 4, {problem(1), problem(2)}};
  keep_first_iteration(s);
  for (const ExchangeScheduleProblem& p : s.phases)
    EXPECT_EQ(p.transfers[0].source_addresses, std::vector<uint32_t>{0x1000});
}

// A snapshot file in the test's temporary directory.
class DriverRun : public testing::Test {
 protected:
  // The process number in the name keeps test programs running at the same time apart. Tests
  // within one process share the name, so each relies on the previous one having removed the
  // folder.
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("vexa_driver_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before its path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // What a caller of the program would see: the exit status and the full text of both streams.
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };

  // Rewinds first, because after writing the position is at the end of the text. It also closes
  // the file, so it can be called once per file and the handle is dead afterwards.
  static std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
  }

  // Runs the driver on two unnamed temporary files. Both are read only after run_driver has
  // returned, and contents() closes them, which also deletes them.
  static Outcome run(const Arguments& a, const PhaseStep& step) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run_driver(a, step, out, err);
    return {status, contents(out), contents(err)};
  }

  std::filesystem::path dir_;
};

// Only phase 1 has a transfer, with two source addresses. A step that reads transfers[0] must
// therefore run on phase 1 alone or check for an empty list first.
constexpr const char* kThreePhases =
    R"({"schema_version": 3, "tile_count": 4, "phases": [)"
    R"({"phase": 1, "transfers": [{"source": 0, "source_addresses": [4096, 8192], "destinations": [[1, 0]], "words": 4, "width": "Word32"}]},)"
    R"({"phase": 2, "transfers": []},)"
    R"({"phase": 3, "transfers": []}]})";

// Phases are asked for as {3, 1} and must run as 1, 3. The header counts the two selected phases,
// not the three in the file.
TEST_F(DriverRun, SelectedPhasesRunInSnapshotOrderInsideTheTimedSection) {
  Arguments a;
  a.snapshot = write("three.json", kThreePhases);
  a.phases = {3, 1};
  std::vector<std::string> calls;
  const Outcome o = run(a,
                        [&](const Arguments& seen, uint16_t tiles, const ExchangeScheduleProblem& p,
                            std::FILE* out) -> DriverResult<void> {
                          // Compares addresses: the step must be handed the caller's own
                          // arguments, not a copy.
                          EXPECT_EQ(&seen, &a);
                          // Phase 3 has no transfers, so its source count is given as 0 instead of
                          // indexing an empty list.
                          calls.push_back(fmt::format(
                              "phase {} tiles {} sources {}", p.phase, tiles,
                              p.transfers.empty() ? 0 : p.transfers[0].source_addresses.size()));
                          fmt::print(out, "report {}\n", p.phase);
                          return {};
                        });
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(calls,
            (std::vector<std::string>{"phase 1 tiles 4 sources 2", "phase 3 tiles 4 sources 0"}));
  // The pattern has to match the whole output, so a stray line before the header or after the
  // total fails too.
  EXPECT_THAT(o.out, testing::MatchesRegex("snapshot=.*three.json tiles=4 phases=2 warmup=0 "
                                           "iterations=1 repeatAware=true\n"
                                           "report 1\nreport 3\ntotalMs=[0-9]+\\.[0-9]{3}\n"));
  EXPECT_EQ(o.err, "");
}

// A phase may run for hours or never end; the header must already be in the
// file, not in the stream's buffer.
TEST_F(DriverRun, TheHeaderIsWrittenOutBeforeThePhasesRun) {
  Arguments a;
  a.snapshot = write("three.json", kThreePhases);
  std::vector<std::string> written;
  const Outcome o = run(a,
                        [&](const Arguments&, uint16_t, const ExchangeScheduleProblem&,
                            std::FILE* out) -> DriverResult<void> {
                          char buffer[512];
                          // Reads through the descriptor from offset 0, which shows only what has
                          // left the stream's buffer. pread does not move the file position, so
                          // later output still lands where it should.
                          const ssize_t n = pread(fileno(out), buffer, sizeof buffer, 0);
                          written.emplace_back(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                          return {};
                        });
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(written.size(), 3u);
  // The first entry was taken when the first phase started, so it must hold the header and nothing
  // more.
  EXPECT_EQ(written[0], header_line(a, 4, 3));
}

// Selects phase 1 alone because the step reads transfers[0]. Of its sources {4096, 8192} only 4096
// may arrive, which shows that the list is cut before the step runs.
TEST_F(DriverRun, FirstIterationOnlyReachesEveryPhase) {
  Arguments a;
  a.snapshot = write("three.json", kThreePhases);
  a.first_iteration_only = true;
  a.phases = {1};
  std::vector<uint32_t> sources;
  const Outcome o = run(a,
                        [&](const Arguments&, uint16_t, const ExchangeScheduleProblem& p,
                            std::FILE*) -> DriverResult<void> {
                          sources = p.transfers[0].source_addresses;
                          return {};
                        });
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sources, std::vector<uint32_t>{4096});
  EXPECT_THAT(o.out, HasSubstr("repeatAware=false\n"));
}

// Phase 2 fails, so the step is called twice and phase 3 is not reached. The report of phase 1
// stays in the output, the pattern ends there without a totalMs line, and the error goes to
// standard error with status 1.
TEST_F(DriverRun, AFailingPhaseEndsTheRunWithoutTotal) {
  Arguments a;
  a.snapshot = write("three.json", kThreePhases);
  int calls = 0;
  const Outcome o = run(a,
                        [&](const Arguments&, uint16_t, const ExchangeScheduleProblem& p,
                            std::FILE* out) -> DriverResult<void> {
                          ++calls;
                          if (p.phase == 2)
                            return std::unexpected(ErrorChain(
                                "phase 2 scheduler/codegen output changed between identical runs"));
                          fmt::print(out, "report {}\n", p.phase);
                          return {};
                        });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(o.out, testing::MatchesRegex("snapshot=.* phases=3 .*\nreport 1\n"));
  EXPECT_EQ(o.err, "Error: phase 2 scheduler/codegen output changed between identical runs\n");
}

// Calls run_driver directly so that the step can look into the output file the test itself opened.
// Each phase must find the header and the reports of all phases before it: phase 3 sees those of 1
// and 2, but not its own.
TEST_F(DriverRun, EveryLineReachesTheFileBeforeTheNextPhaseRuns) {
  Arguments a;
  a.snapshot = write("three.json", kThreePhases);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // What the file itself holds, past the stream's buffer, when each phase starts.
  std::vector<std::string> seen;
  const int status = run_driver(
      a,
      [&](const Arguments&, uint16_t, const ExchangeScheduleProblem& p,
          std::FILE* to) -> DriverResult<void> {
        std::string text(4096, '\0');
        const ssize_t n = pread(fileno(out), text.data(), text.size(), 0);
        // Cuts the text to the bytes read, since the unused zero bytes would break the comparison.
        // A failed or empty read leaves an empty string.
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        seen.push_back(text);
        fmt::print(to, "report {}\n", p.phase);
        return {};
      },
      out, err);
  EXPECT_EQ(status, 0) << contents(err);
  const std::string header = header_line(a, 4, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{header, header + "report 1\n",
                                            header + "report 1\nreport 2\n"}));
  std::fclose(out);
}

// Goes through four failures in turn, reusing one set of arguments and changing it just enough to
// get past the previous failure.
TEST_F(DriverRun, StartUpFailuresPrintNothingOnStandardOutput) {
  const auto never = [](const Arguments&, uint16_t, const ExchangeScheduleProblem&,
                        std::FILE*) -> DriverResult<void> {
    // ADD_FAILURE records the failure and carries on, so it can be used in a lambda that returns a
    // value, where FAIL could not.
    ADD_FAILURE() << "no phase runs after a start-up failure";
    return {};
  };
  Arguments a;
  a.snapshot = (dir_ / "missing.json").string();
  // The path is missing as well, so the message shows that the iteration count is checked before
  // the file is opened.
  a.iterations = 0;
  Outcome o = run(a, never);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: --iterations must be nonzero\n");

  // With a valid count the same missing path now gets as far as being opened, and the system's
  // reason follows as the cause.
  a.iterations = 1;
  o = run(a, never);
  EXPECT_EQ(o.err, "Error: open " + a.snapshot +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(o.out, "");

  // The file is well-formed JSON without any phases, so it is the tile count alone that is
  // refused.
  a.snapshot = write("bad.json", R"({"schema_version": 3, "tile_count": 1473, "phases": []})");
  o = run(a, never);
  EXPECT_EQ(
      o.err,
      "Error: invalid exchange-schedule snapshot: tile count 1473 is outside the C600 topology\n");

  // The snapshot loads and does contain phase 2, so the run fails at selection. Standard output is
  // still empty, which means the header must not be written until the selection has succeeded.
  a.snapshot = write("three.json", kThreePhases);
  a.phases = {2, 2};
  o = run(a, never);
  EXPECT_EQ(o.err, "Error: --phase contains a duplicate phase ID\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace vexa
