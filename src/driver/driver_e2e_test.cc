// End-to-end runs of the built `vexa-tests` on small snapshot files: exact
// standard output, standard error and exit status of start-up and its failures.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/version.h"
#include "testing/program_run.h"
#include "testing/test_snapshots.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The millisecond values change from run to run.
std::string masked(const std::string& text) {
  // Turns totalMs=12.345 into totalMs=<ms>. The pattern asks for digits, a point and three
  // decimals, so a total printed with fewer decimals stays unmasked and fails the exact
  // comparisons. Times in other lines are left alone, which is why the tests of phase lines match
  // beginnings and ends.
  static const std::regex ms("(totalMs=)[0-9]+\\.[0-9]{3}");
  return std::regex_replace(text, ms, "$1<ms>");
}

// Gives the tests a folder of their own to write snapshots into and runs the built program on
// them. The folder's name holds the process ID, so test processes running side by side do not
// share files; tests within one process reuse the name, and TearDown empties it between them.
class DriverEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vexa_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Just one test creates this file. The error_code overload reports its absence in the others
    // through a value, where the plain overload would throw.
    fs::permissions(dir_ / "unreadable.json", fs::perms::owner_all, ignored);
    fs::remove_all(dir_);
  }

  // The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
  // closed before the program opens it. Binary mode and the std::string argument keep every byte,
  // zero bytes included, as the parse tests need.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the program with `args`, standard input closed to /dev/null.
  ProgramRun run(const std::vector<std::string>& args) {
    ProgramRun r = run_program(VEXA_TESTS_BIN, args, dir_);
    r.out = masked(r.out);
    return r;
  }

  // A start-up failure: status 1, nothing on standard output.
  void expect_failure(const std::vector<std::string>& args, const std::string& err) {
    // The expected error text doubles as the failure message, which tells the table-driven tests'
    // cases apart.
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.out, "") << err;
    EXPECT_EQ(r.err, err);
  }

  fs::path dir_;
};

// The parse test for trailing characters counts on the length of this text: it has 52 characters,
// so after one space the extra bracket stands in column 54.
constexpr const char* kEmpty = R"({"schema_version": 3, "tile_count": 4, "phases": []})";

// Phases 1, 2 and 3 of 48 tiles, one transfer each.
constexpr const char* kThreePhases =
    R"({"schema_version": 3, "tile_count": 48, "phases": [)"
    R"({"phase": 1, "transfers": [{"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"}]},)"
    R"({"phase": 2, "transfers": [{"source": 2, "source_addresses": [4096], "destinations": [{"tile": 3, "address": 8192}], "words": 4, "width": "Word32"}]},)"
    R"({"phase": 3, "transfers": [{"source": 4, "source_addresses": [4096], "destinations": [{"tile": 5, "address": 8192}], "words": 4, "width": "Word32"}]}]})";

// Keeps the newline. A text without one gives an empty string, since npos + 1 wraps to 0, so an
// unfinished header line fails the comparison.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST_F(DriverEndToEnd, HelpAndVersion) {
  const ProgramRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out,
              testing::StartsWith(
                  "Replay and validate production exchange scheduling without VEXA hardware\n"
                  "Usage: "));
  EXPECT_THAT(help.out, testing::HasSubstr("--dump-tile DUMP_TILE"));

  const ProgramRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version_text("vexa-tests") + "\n");
  EXPECT_EQ(version.err, "");
}

// A command line that is refused exits with 2, while a run that fails after it was accepted exits
// with 1. The snapshot named in these cases is valid, so the option under test is the sole cause
// of the error.
TEST_F(DriverEndToEnd, UsageErrorsExitTwo) {
  const std::string path = write("empty.json", kEmpty);
  // The first case has no arguments at all. 4294967296 is 2^32, one past the largest phase ID, and
  // --select-widths=0 gives a value to a flag that takes none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "SNAPSHOT is required\nRun with --help for more information.\n"},
      {{path, "--phase", "4294967296"},
       "--phase: value 4294967296 is not a decimal integer in 0..4294967295\n"
       "Run with --help for more information.\n"},
      {{path, "--iterations", "many"},
       "--iterations: value many is not a decimal integer in 0..18446744073709551615\n"
       "Run with --help for more information.\n"},
      {{path, "--frobnicate"},
       "The following argument was not expected: --frobnicate\nRun with --help for more "
       "information.\n"},
      {{path, "--select-widths=0"},
       "--select-widths was given a disallowed flag override\nRun with --help for more "
       "information.\n"},
  };
  for (const auto& [args, err] : cases) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 2) << err;
    EXPECT_EQ(r.out, "") << err;
    EXPECT_EQ(r.err, err);
  }
}

// The file does not exist either, so the order of the checks shows in the message: opening it
// first would report the open failure instead.
TEST_F(DriverEndToEnd, IterationsZeroBeforeTheFileIsOpened) {
  expect_failure({(dir_ / "does-not-exist.json").string(), "--iterations", "0"},
                 "Error: --iterations must be nonzero\n");
}

// The lists of timed durations are checked before any run: counts that no
// list can hold fail at once, after the header, even behind an endless
// warm-up; nothing runs them.
TEST_F(DriverEndToEnd, CountsThatCannotBeHeldFailAfterTheHeader) {
  const std::string path = write("three.json", kThreePhases);
  const std::string largest = std::to_string(std::numeric_limits<size_t>::max());
  // The smallest count that a vector of doubles refuses by its own limit. It still fits size_t, so
  // the argument parser accepts it and the failure has to come from the run.
  const std::string past_a_list = std::to_string(std::vector<double>().max_size() + 1);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--iterations", largest}, "warmup=0 iterations=" + largest},
      {{"--iterations", past_a_list}, "warmup=0 iterations=" + past_a_list},
      {{"--warmup", largest, "--iterations", largest},
       "warmup=" + largest + " iterations=" + largest},
      {{"--replay-cache", "--select-widths", "--iterations", largest},
       "warmup=0 iterations=" + largest},
  };
  for (const auto& [options, counts] : cases) {
    std::vector<std::string> args{path};
    args.insert(args.end(), options.begin(), options.end());
    const ProgramRun r = run(args);
    // The options of every case end with the value of --iterations, so the last one is the count
    // the error names, also where a warm-up is given.
    const std::string count = options.back();
    EXPECT_EQ(r.status, 1) << counts;
    EXPECT_EQ(r.out, "snapshot=" + path + " tiles=48 phases=3 " + counts + " repeatAware=true\n");
    EXPECT_EQ(r.err, "Error: cannot hold " + count +
                         " timed durations\n\nCaused by:\n"
                         "    Cannot allocate memory (os error 12)\n");
  }
}

// Error 2 comes from opening the file and is reported under open. A directory gets past that step
// and fails with error 21 on the first read, so it is reported under parse.
TEST_F(DriverEndToEnd, OpenFailures) {
  const std::string missing = (dir_ / "missing.json").string();
  expect_failure({missing}, "Error: open " + missing +
                                "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // A directory opens, then fails to read.
  expect_failure({dir_.string()}, "Error: parse " + dir_.string() +
                                      "\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST_F(DriverEndToEnd, UnreadableFile) {
  // The effective user decides, since that is the identity the system checks file access against.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
  const std::string path = write("unreadable.json", kEmpty);
  fs::permissions(path, fs::perms::none);
  expect_failure({path},
                 "Error: open " + path + "\n\nCaused by:\n    Permission denied (os error 13)\n");
}

// Failures in the text itself are reported under parse with a line and a column, both counted from
// 1. At the end of the file the column is one past the last character.
TEST_F(DriverEndToEnd, ParseFailuresNameTheFileAndThePlace) {
  // Far more nesting than a parser that calls itself for every level could be expected to survive.
  // The same depth, properly closed, has to load in DeepValuesOfUnknownKeysLoad.
  const std::string deep(100000, '[');
  // The unterminated text has 43 characters, hence column 44; the deep one has 64 before its
  // 100000 brackets, hence column 100065. The byte order mark is refused at its first byte, 0xef.
  // The binary header passes its length, 12, because it holds zero bytes that would end a C
  // string, and its literal is split after \x7F because the E that follows would be read as
  // another hexadecimal digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", "expected a JSON value, found end of file at line 1 column 1"},
      {R"({"schema_version": 3, "tile_count": 4, "pha)",
       "unterminated string, found end of file at line 1 column 44"},
      {"\xEF\xBB\xBF" + std::string(kEmpty),
       "expected a JSON value, found byte 0xef at line 1 column 1"},
      {std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0\0\0",
                   12),
       "expected a JSON value, found byte 0x7f at line 1 column 1"},
      {"{\n  \"schema_version\": 3,\n  \"tile_count\": 99999999999999999999999,\n  \"phases\": "
       "[]\n}",
       "invalid value: integer `99999999999999999999999`, expected u16 at line 3 column 39"},
      {R"({"schema_version": 3, "tile_count": 4, "phases": [], "ignored": )" + deep,
       "expected a JSON value, found end of file at line 1 column 100065"},
      {R"({"schema_version": 3, "phases": []})", "missing field `tile_count` at line 1 column 35"},
      {R"({"schema_version": 3, "tile_count": 4, "phases": [{"phase": 1, "transfers": [[0, [0], [[1, 0]], 1, "Word64"]]}]})",
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 107"},
      {std::string(kEmpty) + " []",
       "trailing characters after the root value, found `[` at line 1 column 54"},
  };
  int n = 0;
  for (const auto& [text, cause] : cases) {
    const std::string path = write("parse" + std::to_string(n++) + ".json", text);
    expect_failure({path}, "Error: parse " + path + "\n\nCaused by:\n    " + cause + "\n");
  }
}

// The unknown key comes first, so the parser must skip its whole value and still read the fields
// behind it. The zero exit status and the tile count in the header show that it did.
TEST_F(DriverEndToEnd, DeepValuesOfUnknownKeysLoad) {
  const std::string path =
      write("deep.json", R"({"ignored": )" + std::string(100000, '[') + std::string(100000, ']') +
                             R"(, "schema_version": 3, "tile_count": 4, "phases": []})");
  const ProgramRun r = run({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "snapshot=" + path +
                       " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true\ntotalMs=<ms>\n");
}

// These snapshots parse, so their errors carry neither the file's path nor a Caused by part.
TEST_F(DriverEndToEnd, ValidationFailuresAreTheirOwnText) {
  // The phases use the positional form: [7, []] is phase 7 without transfers, and a transfer lists
  // source, source addresses, destinations, words and width. The first case is wrong in both
  // version and tile count, and the version is reported. 4098 is 0x1002, not a multiple of 4.
  // 4294967292 is 2^32 - 4, so adding the length of 2 words leaves the 32-bit range. Tile 46 is
  // below the count of 47, yet it is refused as the source of a Paired64 transfer.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schema_version": 2, "tile_count": 0, "phases": []})",
       "invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)"},
      {R"({"schema_version": 3, "tile_count": 0, "phases": []})",
       "invalid exchange-schedule snapshot: tile count 0 is outside the C600 topology"},
      {R"({"schema_version": 3, "tile_count": 8, "phases": [[7, []], [7, []]]})",
       "invalid exchange-schedule snapshot: duplicate phase 7"},
      {R"({"schema_version": 3, "tile_count": 8, "phases": [[3, [[1, [4098], [[2, 0]], 16, "Word32"]]]]})",
       "invalid exchange-schedule snapshot: phase 3 transfer 0 has unaligned source address "
       "0x1002"},
      {R"({"schema_version": 3, "tile_count": 8, "phases": [[3, [[1, [0], [[2, 4294967292]], 2, "Word32"]]]]})",
       "exchange address arithmetic overflowed"},
      {R"({"schema_version": 3, "tile_count": 47, "phases": [[3, [[46, [0], [[2, 0]], 128, "Paired64"]]]]})",
       "logical tile 46 is out of range"},
  };
  int n = 0;
  for (const auto& [text, err] : cases) {
    const std::string path = write("invalid" + std::to_string(n++) + ".json", text);
    expect_failure({path}, "Error: " + err + "\n");
  }
}

TEST_F(DriverEndToEnd, PhaseSelectionFailures) {
  const std::string path = write("three.json", kThreePhases);
  expect_failure({path, "--phase", "2", "--phase", "2"},
                 "Error: --phase contains a duplicate phase ID\n");
  // Neither phase exists, and the message names 4 although 9 was typed first.
  expect_failure({path, "--phase", "9", "--phase", "4"},
                 "Error: snapshot does not contain phase 4\n");
}

// With no phases the step is not called, so the output is just the header and the total. The
// second run shows that warm-up and iteration counts are printed as given and that
// --first-iteration-only turns repeatAware to false.
TEST_F(DriverEndToEnd, EmptyPhaseList) {
  const std::string path = write("empty.json", kEmpty);
  const ProgramRun r = run({path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "snapshot=" + path +
                       " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true\ntotalMs=<ms>\n");
  EXPECT_EQ(r.err, "");

  const ProgramRun first =
      run({path, "--first-iteration-only", "--warmup", "3", "--iterations", "2"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out,
            "snapshot=" + path +
                " tiles=4 phases=0 warmup=3 iterations=2 repeatAware=false\ntotalMs=<ms>\n");
  EXPECT_EQ(first.err, "");
}

// The snapshot holds three phases, but the header is written after the selection and reports 2.
TEST_F(DriverEndToEnd, HeaderCountsTheSelectedPhases) {
  const std::string path = write("three.json", kThreePhases);
  const ProgramRun r = run({path, "--phase", "3", "--phase", "1", "--first-iteration-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first_line(r.out),
            "snapshot=" + path + " tiles=48 phases=2 warmup=0 iterations=1 repeatAware=false\n");
  EXPECT_THAT(r.out, testing::EndsWith("totalMs=<ms>\n"));
}

// The /./ in the middle would disappear if the path were normalized before it is printed.
TEST_F(DriverEndToEnd, PathIsShownAsTyped) {
  write("empty.json", kEmpty);
  const std::string typed = dir_.string() + "/./empty.json";
  const ProgramRun r = run({typed});
  EXPECT_EQ(first_line(r.out),
            "snapshot=" + typed + " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true\n");
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  // Stops at the end of the text, so a final newline adds no empty line: for two lines a and b,
  // each ended by a newline, the loop sees a at 0 and b at 2 and stops at 4. A last line without a
  // newline is still examined before the break.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    // rfind with position 0 can match at the start of the line alone, so it tests the prefix
    // without searching the rest.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The phases are asked for as 3, 1 and must be reported as 1, 3.
TEST_F(DriverEndToEnd, PhasesAreReportedInSnapshotOrder) {
  const std::string path = write("three.json", kThreePhases);
  const ProgramRun r = run({path, "--phase", "3", "--phase", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> reports = lines_starting(r.out, "phase=");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0], testing::StartsWith("phase=1 transfers=1 destinations=1 "));
  EXPECT_THAT(reports[1], testing::StartsWith("phase=3 transfers=1 destinations=1 "));
  // The fingerprint's value is not fixed here, so it is copied from the line itself. The ending "
  // invariants=PASS" has 16 characters, so the 16 before it start 32 from the end. What the check
  // pins down is the text around them and the fingerprint's length.
  EXPECT_THAT(reports[1], testing::EndsWith(" reused=false rowFingerprint=" +
                                            reports[1].substr(reports[1].size() - 32, 16) +
                                            " invariants=PASS"));
}

// The 48 tiles are numbered 0 to 47, so 48 is the first one out of range. The output holds the
// header alone: the failure comes before any phase line.
TEST_F(DriverEndToEnd, DumpTileBeyondTheTilesFailsAfterTheHeader) {
  const std::string path = write("three.json", kThreePhases);
  const ProgramRun r = run({path, "--dump-tile", "48"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "snapshot=" + path + " tiles=48 phases=3 warmup=0 iterations=1 repeatAware=true\n");
  EXPECT_EQ(r.err, "Error: logical tile 48 is out of range\n");
}

TEST_F(DriverEndToEnd, DumpTileListsActivitiesThenTheDecodedProgram) {
  const std::string path = write("three.json", kThreePhases);
  const ProgramRun r = run({path, "--phase", "1", "--dump-tile", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The space at the end of the prefix matters: the heading of the decoded program is the same
  // text followed by a newline, so it is not counted as an activity. Tile 1 receives phase 1's one
  // transfer, and its address 0x2000 is the 8192 of the snapshot.
  const std::vector<std::string> activities = lines_starting(r.out, "phase=1 logicalTile=1 ");
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_THAT(activities[0],
              testing::StartsWith("phase=1 logicalTile=1 transfer=0 Receive cycles="));
  EXPECT_THAT(activities[0], testing::EndsWith(" address=0x2000 words=4"));
  EXPECT_THAT(r.out, testing::HasSubstr("\nphase=1 logicalTile=1\nword+0 cycles=0.."));
}

// A phase that fails ends the run: earlier report lines stay, no total line.
TEST_F(DriverEndToEnd, FailingPhaseEndsTheRun) {
  // Phase 2's multicast copies back to its own even source tile with 29
  // words: its teardown falls on the second payload cycle of its own send at
  // every offset, which no schedule can encode.
  const std::string path = write(
      "failing.json",
      R"({"schema_version": 3, "tile_count": 4, "phases": [)"
      R"({"phase": 1, "transfers": [{"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], "words": 4, "width": "Word32"}]},)"
      R"({"phase": 2, "transfers": [{"source": 0, "source_addresses": [0], "destinations": [{"tile": 1, "address": 16384}, {"tile": 0, "address": 16384}], "words": 29, "width": "Word32"}]}]})");
  const ProgramRun r = run({path});
  EXPECT_EQ(r.status, 1);
  // Phase 1's report is the one line expected. The header starts with snapshot= and is not
  // counted.
  EXPECT_EQ(lines_starting(r.out, "phase=").size(), 1u);
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("totalMs=")));
  EXPECT_EQ(r.err, "Error: exchange schedule is not encodable: unencodable initial send control\n");
}

// The untimed populate run happens with --replay-cache alone too, so a paired
// capture is refused even though the timed runs would not use the cache.
TEST_F(DriverEndToEnd, ReplayCacheAlonePopulatesTheCache) {
  const std::string path = write(
      "paired.json",
      R"({"schema_version": 3, "tile_count": 8, "phases": [)"
      R"({"phase": 4, "transfers": [{"source": 0, "source_addresses": [4096], "destinations": [{"tile": 4, "address": 8192}, {"tile": 5, "address": 8192}], "words": 128, "width": "Paired64"}]}]})");
  // The run without the flag succeeds, which shows that the snapshot loads and can be scheduled,
  // so the failure below is due to --replay-cache.
  const ProgramRun plain = run({path});
  EXPECT_EQ(plain.status, 0) << plain.err;
  const ProgramRun replay = run({path, "--replay-cache"});
  EXPECT_EQ(replay.status, 1);
  EXPECT_EQ(replay.err,
            "Error: invalid exchange-schedule snapshot: width selection requires an "
            "ordinary-transfer capture\n");
}

TEST_F(DriverEndToEnd, AKilledRunKeepsEveryFinishedLine) {
  const std::string path = write("two.json", quick_then_slow_snapshot());
  const fs::path out = dir_ / "stdout.txt";
  // Phase 1 ends within a second or so, phase 2 runs far longer: the run is
  // killed as soon as phase 1's line is in the file.
  const StoppedRun run =
      run_until_lines(VEXA_TESTS_BIN, {path, "--iterations", "50000"}, out, 2, dir_);
  // A run that ended by itself would have written its buffer out on exit and would prove nothing
  // about the flushes. The expression below must match the whole text, so a line of phase 2 or a
  // total fails it too.
  EXPECT_TRUE(run.killed) << "phase 2 ended before the kill";
  EXPECT_THAT(run.text, testing::MatchesRegex("snapshot=.*two.json tiles=8 phases=2 warmup=0 "
                                              "iterations=50000 repeatAware=true\n"
                                              "phase=1 transfers=0 [^\n]* invariants=PASS\n"));
}

}  // namespace
}  // namespace vexa
