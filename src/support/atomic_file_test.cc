/*
 * Runs AtomicFile and write_file_atomically against the real file system and checks both what
 * lands in the target and what stays behind in its folder. The fixture gives each test an empty
 * scratch folder; put prepares files there, and slurp, names and mode_of read the outcome back.
 * Temporaries are created beside their target, so a listing of the folder shows whether one exists
 * or was left over. The failure tests compare the whole error text, then check that the old
 * contents are still there.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/file_size_limit.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

/// A scratch folder of the test's own, with what it holds.
class AtomicFileTest : public testing::Test {
 protected:
  // The process id in the name keeps test binaries running at the same time apart. Tests within
  // one process share the path, so the folder is emptied first, which also clears what a crashed
  // run with the same id left.
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("vexa_atomic_file_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// The names in the scratch folder, sorted.
  std::vector<std::string> names() const {
    // Iteration order is unspecified, hence the sort. Names starting with a dot are included, so a
    // temporary shows up; the contents of subfolders are not.
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  // A file that cannot be opened reads as an empty string, so a check against non-empty text also
  // proves that the file exists.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Truncates an existing file but keeps its mode. The stream is destroyed at the end of the
  // statement, so the bytes are written out before the caller goes on.
  static void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Uses lstat, so a symbolic link reports itself and not its target. The result includes the file
  // type bits; callers mask with 07777 to compare permissions alone.
  static mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
  }

  fs::path dir_;
};

/// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  // umask can only be read by setting it, so one call both installs the new mask and yields the
  // old one to restore.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(AtomicFileTest, ANewFileGetsTheModeOfTheUmask) {
  // Expected modes are 0644, 0640 and 0600: for mask 027, 0666 & ~027 is 0640. mkostemp alone
  // would give 0600 each time, so the first two masks show that the mode is set afterwards.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    const ScopedUmask scoped(mask);
    // Each mask needs its own file name, since a second write to the same target would keep the
    // existing mode instead of applying the mask.
    const fs::path target = dir_ / ("new-" + std::to_string(mask));
    ASSERT_TRUE(write_file_atomically(target.string(), "text"));
    EXPECT_EQ(mode_of(target) & 07777, 0666 & ~mask) << std::oct << mask;
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(slurp(target), "text");
  }
}

TEST_F(AtomicFileTest, ReplacingKeepsTheOldFilesMode) {
  const ScopedUmask scoped(022);
  const fs::path target = dir_ / "kept";
  for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0755}, mode_t{0444}}) {
    put(target, "old contents");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    // Leaves the file at 0444, which is harmless because this is the last mode in the list;
    // otherwise the next put could not open it.
    if (mode == 0444 && ::geteuid() != 0) continue;  // refused, see below
    ASSERT_TRUE(write_file_atomically(target.string(), "new"));
    EXPECT_EQ(mode_of(target) & 07777, mode) << std::oct << mode;
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  }
}

TEST_F(AtomicFileTest, ASymbolicLinkIsFollowedAndStaysALink) {
  put(dir_ / "real", "old");
  fs::create_directories(dir_ / "sub");
  // A relative link in another folder, through a link to a link.
  fs::create_symlink("../real", dir_ / "sub" / "first");
  // Resolution goes from link to sub/first, then to sub/../real: each relative text replaces only
  // the last component of the path that held it. Reading "../real" from the scratch folder itself
  // would miss the file.
  fs::create_symlink("sub/first", dir_ / "link");
  ASSERT_TRUE(write_file_atomically((dir_ / "link").string(), "through the link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "sub" / "first"));
  EXPECT_EQ(slurp(dir_ / "real"), "through the link");
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "real", "sub"}));
  EXPECT_EQ(fs::directory_iterator(dir_ / "sub")->path().filename(), "first");

  // An absolute dangling link creates the file it names.
  fs::create_symlink(dir_ / "made", dir_ / "dangling");
  ASSERT_TRUE(write_file_atomically((dir_ / "dangling").string(), "created"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(slurp(dir_ / "made"), "created");
  EXPECT_TRUE(S_ISREG(mode_of(dir_ / "made")));
}

TEST_F(AtomicFileTest, DevicesAndPipesAreWrittenInPlace) {
  {
    std::expected<AtomicFile, ErrorChain> null = AtomicFile::open("/dev/null");
    ASSERT_TRUE(null);
    EXPECT_EQ(null->target(), AtomicTarget::InPlace);
    ASSERT_TRUE(null->write("discarded"));
    ASSERT_TRUE(null->commit());
  }
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

  // A FIFO keeps being a FIFO and its reader gets the bytes.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be open before the write, because opening a FIFO for writing waits for a
  // reader. O_NONBLOCK keeps this open from waiting for a writer in turn.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_file_atomically(fifo.string(), "to the reader"));
  char buffer[64] = {};
  // The buffer is zero-filled and larger than the 13 bytes, so it can be read as a terminated
  // string below.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 13);
  EXPECT_EQ(std::string(buffer), "to the reader");
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

  // A pipe reached through /proc, as /dev/stdout is when output is piped:
  // the link's text ("pipe:[...]") names no file.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string through_proc = "/proc/self/fd/" + std::to_string(ends[1]);
  // Nobody reads until after this call, which works because five bytes fit in the pipe's own
  // buffer.
  ASSERT_TRUE(write_file_atomically(through_proc, "piped")) << through_proc;
  ::close(ends[1]);
  char piped[16] = {};
  EXPECT_EQ(::read(ends[0], piped, sizeof piped), 5);
  EXPECT_EQ(std::string(piped), "piped");
  ::close(ends[0]);
}

TEST_F(AtomicFileTest, AFullDeviceFailsWithTheSystemsError) {
  // This device opens normally and refuses the bytes, so the error comes from write and not from
  // open.
  const std::expected<void, ErrorChain> written = write_file_atomically("/dev/full", "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().long_form(),
            "write /dev/full\n\nCaused by:\n    No space left on device (os error 28)");
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));
}

struct FailureCase {
  const char* name;
  /// The path written, under the scratch folder.
  const char* target;
  // The system's message expected below the "write {path}" context.
  const char* cause;
};

TEST_F(AtomicFileTest, AFailureLeavesTheFolderAsItWas) {
  // The s suffix keeps the zero byte and what follows it; a plain literal would be cut there when
  // converted to a string.
  put(dir_ / "old", "old bytes\n\0kept"s);
  fs::create_directories(dir_ / "folder");
  put(dir_ / "folder" / "inside", "inside");
  fs::create_symlink("loop", dir_ / "loop");
  fs::create_symlink("folder", dir_ / "to-folder");
  put(dir_ / "plain", "plain");
  const FailureCase cases[] = {
      {"a missing folder", "missing/file", "No such file or directory (os error 2)"},
      {"a folder", "folder", "Is a directory (os error 21)"},
      {"a link to a folder", "to-folder", "Is a directory (os error 21)"},
      {"a file as a folder", "plain/file", "Not a directory (os error 20)"},
      {"a link loop", "loop", "Too many levels of symbolic links (os error 40)"},
  };
  const std::vector<std::string> before = names();
  // All of these fail inside open. The missing folder gets furthest: a target that does not exist
  // is acceptable, so the error appears only when mkostemp tries to create the temporary. The link
  // loop is already reported by the first stat.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = (dir_ / c.target).string();
    const std::expected<void, ErrorChain> written = write_file_atomically(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().long_form(), "write " + target + "\n\nCaused by:\n    " + c.cause);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(slurp(dir_ / "old"), "old bytes\n\0kept"s);
    EXPECT_EQ(slurp(dir_ / "folder" / "inside"), "inside");
  }
}

using testing_support::ScopedFileSizeLimit;

TEST_F(AtomicFileTest, AWriteFailingPartWayKeepsTheOldFile) {
  const fs::path target = dir_ / "old";
  put(target, "the old file");
  {
    const ScopedFileSizeLimit limit(4096);
    std::expected<AtomicFile, ErrorChain> file = AtomicFile::open(target.string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string(1000, 'a')));
    EXPECT_EQ(names().size(), 2u);  // the target and the temporary
    // With 1000 bytes written, 3096 more fit under the limit. The system takes those as a short
    // write, and the retry in write_all for the remainder gets the error.
    const std::expected<void, ErrorChain> more = file->write(std::string(10000, 'b'));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().long_form(),
              "write " + target.string() + "\n\nCaused by:\n    File too large (os error 27)");
    // The file is spent: a commit now fails and renames nothing.
    EXPECT_FALSE(file->commit());
  }
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  EXPECT_EQ(slurp(target), "the old file");
}

TEST_F(AtomicFileTest, AFileNotCommittedLeavesNothingBehind) {
  const fs::path target = dir_ / "old";
  put(target, "the old file");
  {
    std::expected<AtomicFile, ErrorChain> file = AtomicFile::open(target.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->target(), AtomicTarget::Replaced);
    ASSERT_TRUE(file->write("never committed"));
    // Moved twice: only the last owner removes the temporary.
    AtomicFile moved = std::move(*file);
    // The optional lets the test destroy the last owner at a chosen moment, while both moved-from
    // objects are still in scope.
    std::optional<AtomicFile> last;
    last.emplace(std::move(moved));
    EXPECT_EQ(names().size(), 2u);
    last.reset();
    EXPECT_EQ(names(), std::vector<std::string>{"old"});
  }
  // The moved-from objects have now been destroyed too; they held no descriptor and no temporary
  // name, so they had nothing to remove.
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
  EXPECT_EQ(slurp(target), "the old file");

  // A new file that is never committed is never created.
  {
    std::expected<AtomicFile, ErrorChain> file = AtomicFile::open((dir_ / "new").string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("never committed"));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"old"});
}

TEST_F(AtomicFileTest, CommitWritesEveryPieceInOrder) {
  const fs::path target = dir_ / "pieces";
  std::expected<AtomicFile, ErrorChain> file = AtomicFile::open(target.string());
  ASSERT_TRUE(file);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Pieces grow from 1 byte to 9605 (two digits plus 99 * 97), and the leading number makes a
    // swapped or lost piece visible.
    const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i) * 97, 'x');
    ASSERT_TRUE(file->write(piece));
    expected += piece;
  }
  EXPECT_FALSE(fs::exists(target));  // nothing shows before the commit
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(names(), std::vector<std::string>{"pieces"});
}

TEST_F(AtomicFileTest, ANameNearTheSystemsLimitCanBeWritten) {
  // 255 characters is the longest name allowed. The temporary uses the first 200 plus 8 of its
  // own, 208 in all, where the uncut name would need 263; the rename then restores the full name.
  const std::string name(255, 'n');
  ASSERT_TRUE(write_file_atomically((dir_ / name).string(), "long"));
  EXPECT_EQ(slurp(dir_ / name), "long");
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(AtomicFileTest, AReadOnlyFileIsRefusedUnlessRoot) {
  // The access check in open passes for root whatever the mode bits say, so no refusal could be
  // observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const fs::path target = dir_ / "read-only";
  put(target, "protected");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  const std::expected<void, ErrorChain> written = write_file_atomically(target.string(), "new");
  // The refusal comes from the explicit access check in open. The folder is writable, so a rename
  // alone would have replaced the file despite its mode.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().long_form(),
            "write " + target.string() + "\n\nCaused by:\n    Permission denied (os error 13)");
  EXPECT_EQ(slurp(target), "protected");
  EXPECT_EQ(names(), std::vector<std::string>{"read-only"});
}

}  // namespace
}  // namespace vexa
