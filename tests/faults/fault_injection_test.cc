// Fault injection across the five programs. One rule for all of them: a run
// that could not do all its work, or could not write all its output, exits
// non-zero with exactly one "Error: " line naming the system's reason, never
// dies by a signal of its own and never exits 0; a broken pipe stops it
// quietly; every file it leaves is whole, or the old one untouched.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/sha256.h"
#include "testing/program_run.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const std::string kTests = VEXA_TESTS_BIN;
const std::string kBench = VEXA_BENCH_BIN;
const std::string kExplore = VEXA_EXPLORE_BIN;
const std::string kTimeline = VEXA_TIMELINE_BIN;
const std::string kGenerator = VEXA_SNAPSHOT_GEN_BIN;
const fs::path kExample = fs::path(VEXA_SOURCE_DIR) / "examples" / "example.json";

/// Where every process of this suite keeps its files: a folder of its own in
/// the build folder, removed when the process ends.
const fs::path& work_folder() {
  static const fs::path folder =
      fs::path(VEXA_FAULTS_WORK_DIR) / ("process-" + std::to_string(getpid()));
  return folder;
}

/// Removes the work folder when the suite ends.
class WorkFolderCleanup : public testing::Environment {
 public:
  void TearDown() override { fs::remove_all(work_folder()); }
};
[[maybe_unused]] testing::Environment* const kCleanup =
    testing::AddGlobalTestEnvironment(new WorkFolderCleanup);

/// The lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// How many lines of `err` start with "Error: ".
long error_lines(const std::string& err) {
  const std::vector<std::string> all = lines(err);
  return std::count_if(all.begin(), all.end(),
                       [](const std::string& l) { return l.starts_with("Error: "); });
}

/// Whether every line of `text` is one JSON document, and the text ends with
/// a line end (an empty text is whole).
bool whole_json_lines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& line : lines(text)) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError()) return false;
  }
  return true;
}

/// A short view of a file's content for a failure message.
std::string shown(const std::string& text) {
  return std::to_string(text.size()) + " bytes: \"" + text.substr(0, 80) +
         (text.size() > 80 ? "...\"" : "\"");
}

/// The names in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    out.insert(e.path().filename().string());
  return out;
}

std::string sha256_of(const std::string& bytes) {
  Sha256 hasher;
  hasher.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return sha256_hex(hasher.finish());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

/// Runs the generator with `args` into `path`; the test fails when it does.
void generate(const std::vector<std::string>& args, const fs::path& path) {
  std::vector<std::string> all = args;
  all.push_back("-o");
  all.push_back(path.string());
  const fs::path scratch = path.parent_path();
  const ProgramRun r = run_program(kGenerator, all, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
}

/// A snapshot generated once per process from `args`, kept as `name`.
const fs::path& shared_snapshot(const std::string& name, const std::vector<std::string>& args) {
  static std::map<std::string, fs::path> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const fs::path folder = work_folder() / "shared";
  fs::create_directories(folder);
  const fs::path path = folder / name;
  generate(args, path);
  return made.emplace(name, path).first->second;
}

/// One phase of 30000 transfers on 1472 tiles (about 4 MB): more than a
/// scheduler can load and schedule in 60 MB of address space.
const fs::path& large_snapshot() {
  return shared_snapshot("large.json", {"--tiles", "1472", "--phases", "1", "--transfers", "30000",
                                        "--pattern", "mixed"});
}

/// 4000 phases of two transfers among 16 tiles: every program that reports
/// per phase prints far more than a pipe holds.
const fs::path& many_phases_snapshot() {
  return shared_snapshot("many-phases.json", {"--tiles", "16", "--phases", "4000", "--transfers",
                                              "2", "--pattern", "mixed"});
}

/// 64 small phases: a result file of some 35 kB, written record by record.
const fs::path& sixty_four_phases_snapshot() {
  return shared_snapshot("sixty-four-phases.json", {"--tiles", "16", "--phases", "64",
                                                    "--transfers", "2", "--pattern", "mixed"});
}

/// An XDG data folder holding one stored baseline, made once per process.
const fs::path& data_home_with_a_baseline() {
  static const fs::path home = [] {
    const fs::path folder = work_folder() / "shared" / "data-home";
    fs::create_directories(folder);
    const ProgramRun r =
        run_program(kBench,
                    {"run", kExample.string(), "--phase", "1", "--iterations", "1", "-o",
                     (folder / "r.jsonl").string(), "--save-baseline", "one"},
                    folder, {.environment = {{"XDG_DATA_HOME", folder.string()}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return folder;
  }();
  return home;
}

/// One run of a program.
struct Invocation {
  /// Shown when a check fails.
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvironmentVariable> environment = {};
};

/// Every file the programs' `--help` and `--version` print to standard output.
std::vector<Invocation> help_and_version() {
  std::vector<Invocation> out;
  for (const auto& [name, program] :
       std::vector<std::pair<std::string, std::string>>{{"vexa-tests", kTests},
                                                        {"vexa-bench", kBench},
                                                        {"vexa-explore", kExplore},
                                                        {"vexa-timeline", kTimeline},
                                                        {"vexa-snapshot-gen", kGenerator}}) {
    out.push_back({name + " --help", program, {"--help"}});
    out.push_back({name + " --version", program, {"--version"}});
  }
  return out;
}

/// A scratch folder per test, inside the process's work folder.
class FaultInjection : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = work_folder() / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Every run whose report goes to standard output, over the programs.
  std::vector<Invocation> standard_output_runs() const {
    std::vector<Invocation> out = {
        {"vexa-tests", kTests, {kExample.string()}},
        {"vexa-bench list", kBench, {"list", kExample.string()}},
        {"vexa-bench baselines",
         kBench,
         {"baselines"},
         {{"XDG_DATA_HOME", data_home_with_a_baseline().string()}}},
        {"vexa-explore",
         kExplore,
         {kExample.string(), "--phase", "1", "--evaluations", "10", "--jobs", "1"}},
        {"vexa-timeline",
         kTimeline,
         {kExample.string(), "--phase", "1", "-o", (dir_ / "t.html").string()}},
        {"vexa-snapshot-gen -o -", kGenerator, {"--phases", "1", "-o", "-"}},
    };
    for (Invocation& i : help_and_version()) out.push_back(std::move(i));
    return out;
  }

  /// Runs `i` in a scratch folder of its own with `options`.
  ProgramRun run(const Invocation& i, ProgramRunOptions options = {}) {
    const fs::path scratch = dir_ / ("run-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    options.environment.insert(options.environment.end(), i.environment.begin(),
                               i.environment.end());
    options.hang_limit = std::chrono::minutes(1);
    return run_program(i.program, i.args, scratch, options);
  }

  fs::path dir_;
  int runs_ = 0;
};

// The runs are checked against one reason each: the line of the chain that
// carries it differs between programs, the count of "Error: " lines does not.
void expect_one_error_naming(const Invocation& i, const ProgramRun& r, const std::string& reason) {
  EXPECT_EQ(r.status, 1) << i.name << "\n" << r.err;
  EXPECT_EQ(r.signal, 0) << i.name;
  EXPECT_EQ(error_lines(r.err), 1) << i.name << "\n" << r.err;
  EXPECT_THAT(r.err, HasSubstr(reason)) << i.name;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// 60 MB of address space: the programs start, but loading and scheduling the
// large phase needs more.
TEST_F(FaultInjection, RunningOutOfMemoryIsOneErrorLine) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no program starts "
                    "under an address-space limit";
  const std::string large = large_snapshot().string();
  const fs::path results = dir_ / "r.jsonl";
  const fs::path page = dir_ / "t.html";
  const Invocation cases[] = {
      {"vexa-tests", kTests, {large}},
      {"vexa-bench run", kBench, {"run", large, "-o", results.string(), "--iterations", "1"}},
      {"vexa-explore", kExplore, {large, "--evaluations", "1", "--jobs", "1"}},
      {"vexa-timeline", kTimeline, {large, "--phase", "1", "-o", page.string()}},
  };
  for (const Invocation& i : cases) {
    const ProgramRun r = run(i, {.address_space_limit = uint64_t{60'000} * 1024});
    expect_one_error_naming(i, r, "Cannot allocate memory");
  }
  EXPECT_TRUE(whole_json_lines(slurp(results)));
  EXPECT_FALSE(fs::exists(page)) << "a timeline of a phase never scheduled";
  std::set<std::string> expected = {"run-0", "run-1", "run-2", "run-3"};
  if (fs::exists(results)) expected.insert("r.jsonl");
  EXPECT_EQ(names_in(dir_), expected) << "no temporary left behind";
}

TEST_F(FaultInjection, StandardOutputOnAFullDeviceIsOneErrorLine) {
  for (const Invocation& i : standard_output_runs())
    expect_one_error_naming(i, run(i, {.output = OutputTarget::DeviceFull}),
                            "No space left on device");
}

TEST_F(FaultInjection, ClosedStandardOutputIsOneErrorLine) {
  for (const Invocation& i : standard_output_runs())
    expect_one_error_naming(i, run(i, {.output = OutputTarget::Closed}), "Bad file descriptor");
}

// SIGPIPE ignored, as under a shell or a Python parent that ignores it: the
// write fails with EPIPE, and the run stops without a word.
TEST_F(FaultInjection, ABrokenPipeStopsTheRunQuietly) {
  const std::string many = many_phases_snapshot().string();
  const Invocation cases[] = {
      {"vexa-tests --dump-tile", kTests, {many, "--dump-tile", "0"}},
      {"vexa-bench list", kBench, {"list", many}},
      {"vexa-explore", kExplore, {many, "--evaluations", "1", "--jobs", "1"}},
      {"vexa-snapshot-gen -o -",
       kGenerator,
       {"--tiles", "1472", "--phases", "1", "--transfers", "30000", "-o", "-"}},
  };
  for (const Invocation& i : cases) {
    const ProgramRun r = run(i, {.output = OutputTarget::PipeClosedEarly,
                                 .pipe_read_bytes = 16,
                                 .broken_pipe = BrokenPipeSignal::Ignored});
    EXPECT_EQ(r.out.size(), 16u) << i.name << ": the output starts";
    EXPECT_NE(r.status, 0) << i.name;
    EXPECT_NE(r.status, -1) << i.name;
    EXPECT_EQ(r.signal, 0) << i.name;
    EXPECT_EQ(r.err, "") << i.name;
  }
}

/// A tmpfs of 256 KiB mounted on a folder for the life of the object.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (mount("vexa-faults", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
      error_ = errno;
  }
  ~SmallFileSystem() {
    if (error_ == 0) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  /// 0 when mounted, else the system's reason.
  int error() const { return error_; }

  /// Fills the file system up to `left` bytes with a file "filler".
  void fill(size_t left) const {
    const int fd = open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(left))), 0);
    close(fd);
  }

 private:
  fs::path at_;
  int error_ = 0;
};

/// A write to a full file system, and what must be left after it.
struct FullDiskCase {
  Invocation invocation;
  /// The file written, with an old content placed there first (none: empty).
  fs::path target;
  std::string old_content;
  /// Bytes left free: 0 fails the first write, a few pages fail one midway.
  size_t left;
  /// What may be left at `target`: the old content only, or else any file
  /// whose every line is whole JSON.
  enum class Left { OldFileOnly, OldFileOrWholeLines } left_kind;
};

// Written to a file system with no room: each run fails naming the reason,
// and what it leaves is the old file or whole lines, never a torn file or a
// temporary beside it.
TEST_F(FaultInjection, AFullFileSystemIsOneErrorLineAndLeavesWholeFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = dir_ / "full";
  const std::string example = kExample.string();
  const std::string sixty_four = sixty_four_phases_snapshot().string();
  // Outputs larger than the page the old file frees when it is truncated.
  const std::string many = many_phases_snapshot().string();
  const std::string old_json = "{\"old\": true}\n";
  const std::vector<FullDiskCase> cases = {
      {{"vexa-snapshot-gen -o", kGenerator, {"--phases", "1", "-o", (disk / "s.json").string()}},
       disk / "s.json",
       old_json,
       0,
       FullDiskCase::Left::OldFileOnly},
      {{"vexa-snapshot-gen -o, room for a part",
        kGenerator,
        {"--tiles", "64", "--phases", "4", "--transfers", "400", "-o", (disk / "s.json").string()}},
       disk / "s.json",
       old_json,
       8192,
       FullDiskCase::Left::OldFileOnly},
      {{"vexa-timeline -o", kTimeline, {example, "--phase", "1", "-o", (disk / "t.html").string()}},
       disk / "t.html",
       "<!doctype html><html></html>\n",
       0,
       FullDiskCase::Left::OldFileOnly},
      {{"vexa-explore --order-out",
        kExplore,
        {many, "--evaluations", "1", "--jobs", "1", "--order-out", (disk / "o.json").string()}},
       disk / "o.json",
       old_json,
       0,
       FullDiskCase::Left::OldFileOnly},
      {{"vexa-explore --json",
        kExplore,
        {many, "--evaluations", "1", "--jobs", "1", "--json", (disk / "e.jsonl").string()}},
       disk / "e.jsonl",
       old_json,
       0,
       FullDiskCase::Left::OldFileOrWholeLines},
      {{"vexa-bench run -o",
        kBench,
        {"run", sixty_four, "-o", (disk / "r.jsonl").string(), "--iterations", "1"}},
       disk / "r.jsonl",
       "",
       8192,
       FullDiskCase::Left::OldFileOrWholeLines},
  };
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.invocation.name);
    const SmallFileSystem mounted(disk);
    if (mounted.error() != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(mounted.error());
    if (!c.old_content.empty()) write_file(c.target, c.old_content);
    mounted.fill(c.left);
    const ProgramRun r = run(c.invocation);
    expect_one_error_naming(c.invocation, r, "No space left on device");
    const std::string left = slurp(c.target);
    if (c.left_kind == FullDiskCase::Left::OldFileOnly || left == c.old_content) {
      EXPECT_TRUE(left == c.old_content) << "the old file is replaced by " << shown(left);
    } else {
      EXPECT_TRUE(whole_json_lines(left)) << "a torn line in " << shown(left);
    }
    std::set<std::string> expected = {"filler"};
    if (fs::exists(c.target)) expected.insert(c.target.filename().string());
    EXPECT_EQ(names_in(disk), expected) << "no temporary left behind";
  }
}

// The baseline folder on a full file system: the stored baseline stays as it
// was, with no partial copy or temporary beside it.
TEST_F(FaultInjection, ABaselineSavedToAFullFileSystemLeavesTheOldOne) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = dir_ / "full";
  const SmallFileSystem mounted(disk);
  if (mounted.error() != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(mounted.error());
  const fs::path baselines = disk / "vexa-bench" / "baselines";
  fs::create_directories(baselines);
  const std::string old_baseline =
      slurp(data_home_with_a_baseline() / "vexa-bench" / "baselines" / "one.jsonl");
  ASSERT_NE(old_baseline, "");
  write_file(baselines / "same.jsonl", old_baseline);
  mounted.fill(0);
  const fs::path results = dir_ / "r.jsonl";
  const Invocation save{"vexa-bench run --save-baseline",
                        kBench,
                        {"run", kExample.string(), "-o", results.string(), "--iterations", "1",
                         "--save-baseline", "same"},
                        {{"XDG_DATA_HOME", disk.string()}}};
  const ProgramRun r = run(save);
  expect_one_error_naming(save, r, "No space left on device");
  const std::string left = slurp(baselines / "same.jsonl");
  EXPECT_TRUE(left == old_baseline) << "the old baseline is replaced by " << shown(left);
  EXPECT_EQ(names_in(baselines), std::set<std::string>{"same.jsonl"}) << "no partial copy left";
  EXPECT_TRUE(whole_json_lines(slurp(results)));
}

// Several runs saving one baseline at once: whichever wins, the stored file
// is one run's whole result file, never a mix or a torn copy.
TEST_F(FaultInjection, ConcurrentBaselineSavesLeaveOneWholeResult) {
  constexpr int kRounds = 4;
  constexpr int kRuns = 4;
  const fs::path home = dir_ / "data";
  const fs::path stored = home / "vexa-bench" / "baselines" / "same.jsonl";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<fs::path> results;
    std::vector<fs::path> scratches;
    for (int i = 0; i < kRuns; ++i) {
      results.push_back(dir_ / ("R" + std::to_string(i) + ".jsonl"));
      scratches.push_back(dir_ / ("round" + std::to_string(round) + "-" + std::to_string(i)));
      fs::create_directories(scratches.back());
    }
    std::vector<ProgramRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
      threads.emplace_back([&, i] {
        runs[static_cast<size_t>(i)] = run_program(
            kBench,
            {"run", kExample.string(), "-o", results[static_cast<size_t>(i)].string(),
             "--iterations", "1", "--save-baseline", "same"},
            scratches[static_cast<size_t>(i)], {.environment = {{"XDG_DATA_HOME", home.string()}}});
      });
    for (std::thread& t : threads) t.join();
    std::set<std::string> written;
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(runs[static_cast<size_t>(i)].status, 0) << runs[static_cast<size_t>(i)].err;
      written.insert(slurp(results[static_cast<size_t>(i)]));
    }
    const std::string baseline = slurp(stored);
    EXPECT_TRUE(whole_json_lines(baseline)) << "a torn line in " << shown(baseline);
    EXPECT_TRUE(written.contains(baseline)) << "the baseline is one run's result file";
    EXPECT_EQ(names_in(stored.parent_path()), std::set<std::string>{"same.jsonl"});
  }
}

/// Serves a FIFO at a path: the first reader to open it reads `first`, every
/// later one `later`. Each reader meets a FIFO of its own (a fresh one is
/// renamed over the path as soon as a reader has opened the last), so no
/// reader sees two contents.
class ChangingFifo {
 public:
  ChangingFifo(fs::path path, std::string first, std::string later)
      : path_(std::move(path)), first_(std::move(first)), later_(std::move(later)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0644), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChangingFifo() {
    stop_ = true;
    thread_.join();
  }
  ChangingFifo(const ChangingFifo&) = delete;
  ChangingFifo& operator=(const ChangingFifo&) = delete;

 private:
  void serve() {
    const fs::path next = path_.string() + ".next";
    for (int served = 0; !stop_;) {
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::error_code ignored;
      mkfifo(next.c_str(), 0644);
      fs::rename(next, path_, ignored);
      fcntl(fd, F_SETFL, 0);
      const std::string& text = served++ == 0 ? first_ : later_;
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    }
  }

  fs::path path_;
  std::string first_;
  std::string later_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A snapshot that changes while a corpus run reads it: every record's digest
// is that of the bytes its phases came from. The two contents differ in their
// phase number, so a record's phase says which one was parsed.
TEST_F(FaultInjection, RecordsCarryTheDigestOfTheBytesParsed) {
  const fs::path first = dir_ / "first.json";
  const fs::path later = dir_ / "later.json";
  generate({"--tiles", "8", "--phases", "1", "--transfers", "4", "--first-phase-id", "1"}, first);
  generate({"--tiles", "8", "--phases", "1", "--transfers", "4", "--first-phase-id", "2"}, later);
  const std::string first_text = slurp(first);
  const std::string later_text = slurp(later);
  const std::map<uint64_t, std::string> digest_of_phase = {{1, sha256_of(first_text)},
                                                           {2, sha256_of(later_text)}};
  const fs::path snapshot = dir_ / "changing.json";
  const fs::path results = dir_ / "r.jsonl";
  ProgramRun r;
  {
    const ChangingFifo fifo(snapshot, first_text, later_text);
    r = run({"vexa-bench run",
             kBench,
             {"run", snapshot.string(), "-o", results.string(), "--iterations", "1", "--options",
              "", "--options", "--select-widths"}});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  int phase_records = 0;
  for (const std::string& line : lines(slurp(results))) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << line;
    if (std::string(d["record"].GetString()) != "phase") continue;
    ++phase_records;
    const uint64_t phase = d["phase"].GetUint64();
    ASSERT_TRUE(digest_of_phase.contains(phase)) << line;
    ASSERT_TRUE(d["sha256"].IsString()) << line;
    EXPECT_EQ(d["sha256"].GetString(), digest_of_phase.at(phase))
        << "phase " << phase << " recorded with the digest of other bytes";
  }
  EXPECT_EQ(phase_records, 2) << "one phase record per option set";
}

// A device given as the output stays the device: written in place, never
// replaced by a renamed file. A node of the null device in the scratch
// folder stands for /dev/null, which a failing program would replace for
// the whole machine.
TEST_F(FaultInjection, ADeviceAsOutputStaysADevice) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const fs::path nodes = dir_ / "nodes";
  fs::create_directories(nodes);
  const fs::path timeline_null = nodes / "timeline-null";
  const fs::path generator_null = nodes / "generator-null";
  for (const fs::path& node : {timeline_null, generator_null})
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
      GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
  const std::pair<Invocation, fs::path> cases[] = {
      {{"vexa-timeline -o",
        kTimeline,
        {kExample.string(), "--phase", "1", "-o", timeline_null.string()}},
       timeline_null},
      {{"vexa-snapshot-gen -o", kGenerator, {"--phases", "1", "-o", generator_null.string()}},
       generator_null},
  };
  for (const auto& [i, node] : cases) {
    const ProgramRun r = run(i);
    EXPECT_EQ(r.status, 0) << i.name << "\n" << r.err;
    struct stat status {};
    ASSERT_EQ(lstat(node.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << i.name << " replaced the device";
    EXPECT_EQ(status.st_rdev, makedev(1, 3)) << i.name;
  }
  EXPECT_EQ(names_in(nodes), (std::set<std::string>{"generator-null", "timeline-null"}))
      << "no temporary left behind";
}

}  // namespace
}  // namespace vexa
