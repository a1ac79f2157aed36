// Hostile snapshot files, end to end through the built `vexa-tests`: huge,
// degenerate or unusual inputs must end the run with status 0 or 1 and a
// clear message, never with a crash or a hang. The large files are written
// into a scratch folder and removed after each test.
//
// One test runs a million phases through the whole benchmark loop and takes a
// minute or more; it runs only when VEXA_SLOW_TESTS is set.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// How long a FIFO waits for the program to open it: far above what any run needs.
constexpr auto kHangLimit = std::chrono::minutes(10);

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// A snapshot of `tiles` tiles whose phases are given as JSON text.
std::string snapshot(int tiles, std::string_view phases) {
  return R"({"schema_version": 3, "tile_count": )" + std::to_string(tiles) + R"(, "phases": [)" +
         std::string(phases) + "]}";
}

class DriverHostileInput : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vexa_hostile_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the program with `args`; standard output stays in its file.
  ProgramRun run(const std::vector<std::string>& args) {
    ProgramRunOptions options;
    options.capture = OutputCapture::KeptInFile;
    return run_program(VEXA_TESTS_BIN, args, dir_, options);
  }

  // A failure after the command line was accepted: status 1, nothing on
  // standard output, exactly `err` on standard error.
  void expect_failure(const std::vector<std::string>& args, const std::string& err) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(slurp(r.out_file), "") << err;
    EXPECT_EQ(r.err, err);
  }

  fs::path dir_;
};

TEST_F(DriverHostileInput, HundredMegabytesOfWhitespace) {
  // A million lines of 99 spaces: the end of the file is the first byte of
  // the line after the last.
  const fs::path path = dir_ / "whitespace.json";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string line = std::string(99, ' ') + '\n';
    for (int i = 0; i < 1000000; ++i) out << line;
  }
  ASSERT_EQ(fs::file_size(path), 100000000u);
  expect_failure({path.string()}, "Error: parse " + path.string() +
                                      "\n\nCaused by:\n    expected a JSON value, found end of "
                                      "file at line 1000001 column 1\n");
}

TEST_F(DriverHostileInput, EnormousNumbers) {
  // Ten million digits, as the whole file, as a field and under a key that is
  // otherwise skipped; each fails where the number starts.
  const std::string digits(10000000, '9');
  const std::pair<std::string, std::string> cases[] = {
      {digits, "line 1 column 1"},
      {R"({"schema_version": 3, "tile_count": )" + digits + R"(, "phases": []})",
       "line 1 column 37"},
      {R"({"schema_version": 3, "tile_count": 4, "phases": [], "ignored": )" + digits + "}",
       "line 1 column 65"},
  };
  int n = 0;
  for (const auto& [text, place] : cases) {
    const std::string path = write("number" + std::to_string(n++) + ".json", text);
    expect_failure({path}, "Error: parse " + path +
                               "\n\nCaused by:\n    number is too large to be represented at " +
                               place + "\n");
  }
}

// A million phases without transfers, numbered 0 to 999999.
std::string million_empty_phases() {
  std::string phases;
  phases.reserve(12000000);
  for (int i = 0; i < 1000000; ++i) {
    if (i > 0) phases += ',';
    phases += "[" + std::to_string(i) + ",[]]";
  }
  return snapshot(2, phases);
}

TEST_F(DriverHostileInput, MillionEmptyPhasesLoadAndOneIsSelected) {
  const std::string path = write("phases.json", million_empty_phases());
  const ProgramRun r = run({path, "--phase", "999999"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = slurp(r.out_file);
  EXPECT_EQ(first_line(out),
            "snapshot=" + path + " tiles=2 phases=1 warmup=0 iterations=1 repeatAware=true\n");
  EXPECT_THAT(out, testing::HasSubstr("\nphase=999999 transfers=0 destinations=0 "));
  EXPECT_THAT(out, testing::HasSubstr(" invariants=PASS\ntotalMs="));
}

TEST_F(DriverHostileInput, MillionEmptyPhasesAllRun) {
  if (std::getenv("VEXA_SLOW_TESTS") == nullptr)
    GTEST_SKIP() << "runs a million phases; set VEXA_SLOW_TESTS to run it";
  const std::string path = write("phases.json", million_empty_phases());
  const ProgramRun r = run({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Read line by line: the report is hundreds of megabytes.
  std::ifstream out(r.out_file);
  std::string line;
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_EQ(line,
            "snapshot=" + path + " tiles=2 phases=1000000 warmup=0 iterations=1 repeatAware=true");
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_TRUE(std::getline(out, line)) << "report line of phase " << i;
    ASSERT_THAT(line, testing::StartsWith("phase=" + std::to_string(i) + " transfers=0 "));
    ASSERT_THAT(line, testing::EndsWith(" invariants=PASS"));
  }
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_THAT(line, testing::StartsWith("totalMs="));
  EXPECT_FALSE(std::getline(out, line));
}

TEST_F(DriverHostileInput, HundredThousandDestinations) {
  // Tiles 1 to 1471 and then the same tiles again: no snapshot can have more
  // distinct destinations than tiles, so the first repeat ends validation.
  std::string destinations;
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) destinations += ',';
    destinations += "[" + std::to_string(1 + i % 1471) + ",4096]";
  }
  const std::string path =
      write("destinations.json",
            snapshot(1472, R"([1, [[0, [0], [)" + destinations + R"(], 4, "Word32"]]])"));
  expect_failure({path},
                 "Error: invalid exchange-schedule snapshot: phase 1 transfer 0 has invalid "
                 "destination tile 1\n");
}

TEST_F(DriverHostileInput, HundredThousandRepeatIterations) {
  // Tile 0 sends from a hundred thousand Repeat addresses spread over its
  // first MiB to tile 1, which sends back into tile 0 at 0xf0000: in the
  // memory element of later Repeat addresses, not of the first (0x0).
  std::string addresses;
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) addresses += ',';
    addresses += std::to_string(256 * (i % 4096));
  }
  const std::string path = write(
      "repeat.json",
      snapshot(4, R"([1, [[0, [)" + addresses +
                      R"(], [[1, 0]], 4, "Word32"], [1, [0], [[0, 983040]], 4, "Word32"]]])"));
  for (const bool first_only : {false, true}) {
    std::vector<std::string> args{path};
    if (first_only) args.push_back("--first-iteration-only");
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = slurp(r.out_file);
    EXPECT_EQ(first_line(out), "snapshot=" + path +
                                   " tiles=4 phases=1 warmup=0 iterations=1 repeatAware=" +
                                   (first_only ? "false" : "true") + "\n");
    EXPECT_THAT(out, testing::HasSubstr("\nphase=1 transfers=2 destinations=2 "));
    EXPECT_THAT(out, testing::HasSubstr(" invariants=PASS\ntotalMs="));
  }
}

// Opens the write end of the FIFO at `path` once the program has opened its
// read end, writes `text` and closes it. Gives up after the hang limit, so a
// program that never opens the FIFO cannot block the test for good.
void feed_fifo(const std::string& path, const std::string& text) {
  const auto deadline = steady_clock::now() + kHangLimit;
  int fd = -1;
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    if (errno != ENXIO || steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

TEST_F(DriverHostileInput, FifoClosedWithoutData) {
  const std::string path = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread writer(feed_fifo, path, "");
  expect_failure({path}, "Error: parse " + path +
                             "\n\nCaused by:\n    expected a JSON value, found end of file at "
                             "line 1 column 1\n");
  writer.join();
}

TEST_F(DriverHostileInput, FifoFedText) {
  // What a FIFO delivers is read like a file: a failure is placed by line and
  // column, and a NUL byte after the root is not the end of the input.
  const std::string valid = snapshot(4, R"([1, [[0, [0], [[1, 4096]], 4, "Word32"]]])");
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"schema_version\": 3,\n  \"tile_count\": x",
       "expected a JSON value, found `x` at line 3 column 17"},
      {valid + std::string("\0 x", 3),
       "trailing characters after the root value, found a NUL byte at line 1 column " +
           std::to_string(valid.size() + 1)},
  };
  for (const auto& [text, cause] : cases) {
    const std::string path = (dir_ / "fifo").string();
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::thread writer(feed_fifo, path, text);
    expect_failure({path}, "Error: parse " + path + "\n\nCaused by:\n    " + cause + "\n");
    writer.join();
  }
}

TEST_F(DriverHostileInput, FifoFedAValidSnapshot) {
  const std::string path = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread writer(feed_fifo, path, snapshot(4, R"([1, [[0, [0], [[1, 4096]], 4, "Word32"]]])"));
  const ProgramRun r = run({path});
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string out = slurp(r.out_file);
  EXPECT_EQ(first_line(out),
            "snapshot=" + path + " tiles=4 phases=1 warmup=0 iterations=1 repeatAware=true\n");
  EXPECT_THAT(out, testing::HasSubstr(" invariants=PASS\ntotalMs="));
}

}  // namespace
}  // namespace vexa
