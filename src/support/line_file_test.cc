/*
 * Exercises the line file against real files and devices, reading the results back from disk. The
 * fixture gives each test an empty folder and removes it afterwards. Failures are provoked by the
 * system itself, through a full device, a missing folder and a file size limit, and the full error
 * text is compared.
 */
#include "support/line_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/file_size_limit.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

/// A scratch folder of the test's own.
class LineFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = fs::path(testing::TempDir()) / ("vexa_line_file_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(LineFileTest, EveryRecordBecomesOneLine) {
  const fs::path path = dir_ / "lines.jsonl";
  // The temporary stream is closed at the end of this statement, so the old text is on disk before
  // create. It has 40 bytes and the new content 36, so without truncation four stale bytes would
  // remain.
  std::ofstream(path) << "an older, longer file that is truncated\n";
  std::expected<LineFile, ErrorChain> file = LineFile::create(path.string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), path.string());
  for (const char* record : {R"({"a":1})", "", R"({"b":[2,3]})"})
    ASSERT_TRUE(file->write_line(record));
  LineFile moved = std::move(*file);
  ASSERT_TRUE(moved.write_line("after the move"));
  ASSERT_TRUE(moved.close());
  EXPECT_EQ(slurp(path), "{\"a\":1}\n\n{\"b\":[2,3]}\nafter the move\n");

  // A closed file takes no more lines.
  const std::expected<void, ErrorChain> late = moved.write_line("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().long_form(),
            "write " + path.string() + "\n\nCaused by:\n    Bad file descriptor (os error 9)");
  // Closing again succeeds, since no descriptor is left to close.
  EXPECT_TRUE(moved.close());
}

TEST_F(LineFileTest, LinesFromManyThreadsStayWhole) {
  const fs::path path = dir_ / "threads.jsonl";
  std::expected<LineFile, ErrorChain> file = LineFile::create(path.string());
  ASSERT_TRUE(file);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Lines of many lengths, some past a pipe's atomic size.
  auto record = [](int thread, int line) {
    return std::to_string(thread) + ":" + std::to_string(line) + ":" +
           std::string(static_cast<size_t>((thread * 7919 + line * 104729) % 9000),
                       static_cast<char>('a' + thread));
  };
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it; the file and the record
  // maker are shared by reference and outlive the joined threads.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(file->write_line(record(t, i)));
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(file->close());

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected.push_back(record(t, i));
  std::vector<std::string> found;
  std::istringstream lines(slurp(path));
  for (std::string line; std::getline(lines, line);) found.push_back(line);
  // Threads interleave in no fixed order, so both lists are sorted and compared as multisets. A
  // torn line would match no expected record.
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

// The device opens normally and fails only on writing. It cannot be truncated either, yet the
// reported error is still that of the write.
TEST_F(LineFileTest, AFullDeviceFailsTheWrite) {
  std::expected<LineFile, ErrorChain> file = LineFile::create("/dev/full");
  ASSERT_TRUE(file);
  const std::expected<void, ErrorChain> written = file->write_line("lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().long_form(),
            "write /dev/full\n\nCaused by:\n    No space left on device (os error 28)");
  EXPECT_TRUE(file->close());

  std::expected<LineFile, ErrorChain> null = LineFile::create("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->write_line("discarded"));
  EXPECT_TRUE(null->close());
}

// Creating a file does not create its parent folder, so the open fails.
TEST_F(LineFileTest, AFileThatCannotBeCreatedNamesThePath) {
  const std::string path = (dir_ / "missing" / "x.jsonl").string();
  const std::expected<LineFile, ErrorChain> file = LineFile::create(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().long_form(),
            "create " + path + "\n\nCaused by:\n    No such file or directory (os error 2)");
}

using testing_support::ScopedFileSizeLimit;

// The first line ends at byte 60. The second would end at 121, so 40 bytes are written up to the
// limit, the next write fails, and the file is cut back to 60.
TEST_F(LineFileTest, ALineThatDoesNotFitIsCutOffAgain) {
  const fs::path path = dir_ / "limited.jsonl";
  std::expected<LineFile, ErrorChain> file = LineFile::create(path.string());
  ASSERT_TRUE(file);
  {
    const ScopedFileSizeLimit limit(100);
    ASSERT_TRUE(file->write_line(std::string(59, 'a')));  // 60 bytes
    // 40 of its 61 bytes fit before the limit.
    const std::expected<void, ErrorChain> cut = file->write_line(std::string(60, 'b'));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().long_form(),
              "write " + path.string() + "\n\nCaused by:\n    File too large (os error 27)");
    EXPECT_EQ(slurp(path), std::string(59, 'a') + "\n");
    // A line that fits follows the last whole one.
    ASSERT_TRUE(file->write_line("fits"));
  }
  ASSERT_TRUE(file->close());
  // Checks the file position as well as the length: without the seek back to 60, the last line
  // would start at byte 100, after a gap of zero bytes.
  EXPECT_EQ(slurp(path), std::string(59, 'a') + "\nfits\n");
}

}  // namespace
}  // namespace vexa
