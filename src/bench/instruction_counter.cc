/*
 * Counts the instructions of a timed run through one of two sources, chosen by a switch in each
 * entry point. The kernel source opens a descriptor per thread on first use, then resets, enables,
 * disables and reads it around each run. For callgrind, an outer process starts this program again
 * under valgrind and hands it the dump file's name in an environment variable; the inner process
 * toggles collection, requests a dump and parses its total. start_counting and stop_counting must
 * pair up on one thread, because the descriptor and the toggle both carry state from one to the
 * other.
 */
#include "bench/instruction_counter.h"

#include <linux/perf_event.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "support/os_error.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VEXA_HAVE_CALLGRIND 1
#else
// Defined as 0 rather than left undefined, because check_instruction_source also tests it in an
// ordinary if.
#define VEXA_HAVE_CALLGRIND 0
#endif

extern char** environ;

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The inner process's dump file name; callgrind appends ".N" for the N-th dump.
constexpr const char* kDumpVariable = "VEXA_BENCH_CALLGRIND_OUT";

// Pid 0 and CPU -1 select the calling thread on whichever CPU it runs; the second -1 means no
// counter group. The counter starts disabled, so nothing counts until start_counting enables it.
// On refusal this returns -1 and leaves the reason in errno, which callers must read before any
// other call can change it.
[[nodiscard]] int open_instruction_counter() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Each thread counts itself with a counter of its own, closed with the thread.
struct ThreadCounter {
  // -1 until start_counting first opens it on this thread; later runs reuse the descriptor.
  int fd = -1;
  ~ThreadCounter() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local ThreadCounter thread_counter;

[[nodiscard]] ErrorChain perf_refused(int error) {
  return ErrorChain(fmt::format(
      "--counter instructions: the kernel refuses to count instructions (perf_event_open: {}); "
      "use --counter callgrind to count them under valgrind",
      os_error_text(error)));
}

// Must stay in step with callgrind's own numbering, so each callgrind stop_counting requests one
// dump and adds one here: the first reads ".1", the second ".2".
std::atomic<uint64_t> dumps{0};

// The total of callgrind's dump file `path` ("totals: N").
[[nodiscard]] std::expected<uint64_t, ErrorChain> dump_total(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(ErrorChain(fmt::format("callgrind wrote no dump {}", path)));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("totals: ")) continue;
    uint64_t total = 0;
    // 8 is the length of "totals: ". The number must fill the rest of the line: "totals: 1200"
    // gives 1200, while "totals: 12 00" stops early at the space and the search goes on.
    const char* begin = line.data() + 8;
    const char* end = line.data() + line.size();
    if (const auto [at, error] = std::from_chars(begin, end, total);
        error == std::errc() && at == end)
      return total;
  }
  return std::unexpected(ErrorChain(fmt::format("callgrind's dump {} has no totals", path)));
}

}  // namespace

std::optional<std::string> instruction_source_name(InstructionSource source) {
  switch (source) {
    case InstructionSource::None:
      return std::nullopt;
    case InstructionSource::Perf:
      return "perf";
    case InstructionSource::Callgrind:
      return "callgrind";
  }
  return std::nullopt;
}

bool running_under_valgrind() {
#if VEXA_HAVE_CALLGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

std::expected<void, ErrorChain> check_instruction_source(InstructionSource source) {
  switch (source) {
    case InstructionSource::None:
      return {};
    case InstructionSource::Perf: {
      // A trial open is the test: permission and hardware support show only in the kernel's
      // answer. The descriptor is closed at once, as each counting thread opens its own.
      const int fd = open_instruction_counter();
      if (fd < 0) return std::unexpected(perf_refused(errno));
      ::close(fd);
      return {};
    }
    case InstructionSource::Callgrind:
      if (!VEXA_HAVE_CALLGRIND)
        return std::unexpected(ErrorChain(
            "--counter callgrind: this vexa-bench was built without valgrind's headers"));
      // Both conditions are needed: valgrind makes the client requests work, and the variable, set
      // by run_under_callgrind, tells stop_counting where the dumps land.
      if (!running_under_valgrind() || ::getenv(kDumpVariable) == nullptr)
        return std::unexpected(ErrorChain(
            fmt::format("--counter callgrind: vexa-bench runs itself under valgrind; {} is not set",
                        kDumpVariable)));
      return {};
  }
  return {};
}

std::expected<int, ErrorChain> run_under_callgrind(const std::vector<std::string>& arguments) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(ErrorChain(error.message()).context("find this executable"));
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real folder name.
  std::string folder = (fs::temp_directory_path(error) / "vexa-bench-callgrind-XXXXXX").string();
  if (error || ::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(
        ErrorChain(os_error_text(errno)).context("make a folder for callgrind's dumps"));
  const std::string dump = folder + "/callgrind.out";
  // Collection only inside the timed runs, which switch it on and off.
  std::vector<std::string> command = {"valgrind",
                                      "--tool=callgrind",
                                      "--quiet",
                                      "--collect-atstart=no",
                                      "--callgrind-out-file=" + dump,
                                      self.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // argv points into the strings of command, so command must not grow or change from here until
  // the spawn.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  // An inherited value is dropped before the new one is added; with two entries of the same name,
  // the child's getenv might find the stale one.
  for (char** v = environ; *v != nullptr; ++v)
    if (!std::string_view(*v).starts_with(std::string(kDumpVariable) + "="))
      variables.emplace_back(*v);
  variables.push_back(std::string(kDumpVariable) + "=" + dump);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence os_error_text(spawned)
  // below.
  const int spawned = ::posix_spawnp(&pid, "valgrind", nullptr, nullptr, argv.data(), envp.data());
  std::expected<int, ErrorChain> status = 1;
  if (spawned != 0) {
    status = std::unexpected(ErrorChain(os_error_text(spawned))
                                 .context("--counter callgrind: run valgrind (is it installed?)"));
  } else {
    int wstatus = 0;
    // A signal can interrupt the wait before the child has ended; the loop waits again so that
    // wstatus is filled in.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
      status = WEXITSTATUS(wstatus);
    } else {
      status = std::unexpected(ErrorChain(
          fmt::format("vexa-bench under valgrind ended by signal {}", WTERMSIG(wstatus))));
    }
  }
  // Runs on success and failure alike. A failed removal does not alter the status returned.
  fs::remove_all(folder, error);
  return status;
}

std::expected<void, ErrorChain> start_counting(InstructionSource source) {
  switch (source) {
    case InstructionSource::None:
      return {};
    case InstructionSource::Perf: {
      if (thread_counter.fd < 0) thread_counter.fd = open_instruction_counter();
      if (thread_counter.fd < 0) return std::unexpected(perf_refused(errno));
      // The descriptor keeps its count between runs, so it is zeroed before being enabled;
      // otherwise a run of 500 after one of 300 would read 800.
      if (::ioctl(thread_counter.fd, PERF_EVENT_IOC_RESET, 0) != 0 ||
          ::ioctl(thread_counter.fd, PERF_EVENT_IOC_ENABLE, 0) != 0)
        return std::unexpected(ErrorChain(os_error_text(errno)).context("start counting"));
      return {};
    }
    case InstructionSource::Callgrind:
#if VEXA_HAVE_CALLGRIND
      // The request flips the state rather than setting it. Collection is off at start, so this
      // call turns it on and the one in stop_counting turns it off again.
      CALLGRIND_TOGGLE_COLLECT;
#endif
      return {};
  }
  return {};
}

std::expected<uint64_t, ErrorChain> stop_counting(InstructionSource source) {
  switch (source) {
    case InstructionSource::None:
      return 0;
    case InstructionSource::Perf: {
      uint64_t count = 0;
      // Disabled before the read, so that the read itself and what follows stay out of the count.
      // With no read_format set, the kernel hands back a single 64-bit value.
      if (::ioctl(thread_counter.fd, PERF_EVENT_IOC_DISABLE, 0) != 0 ||
          ::read(thread_counter.fd, &count, sizeof count) != sizeof count)
        return std::unexpected(
            ErrorChain(os_error_text(errno)).context("read the instruction count"));
      return count;
    }
    case InstructionSource::Callgrind: {
#if VEXA_HAVE_CALLGRIND
      CALLGRIND_TOGGLE_COLLECT;
      // Each dump holds what was collected since the one before: this run.
      CALLGRIND_DUMP_STATS_AT("vexa-bench timed run");
#endif
      const char* base = ::getenv(kDumpVariable);
      if (base == nullptr) return std::unexpected(ErrorChain("no callgrind dump to read"));
      const std::string path = fmt::format("{}.{}", base, ++dumps);
      std::expected<uint64_t, ErrorChain> total = dump_total(path);
      std::error_code error;
      // The dump is deleted once parsed, whether or not it had a total, so that many timed runs do
      // not pile up files.
      fs::remove(path, error);
      return total;
    }
  }
  return 0;
}

}  // namespace vexa
