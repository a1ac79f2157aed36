#pragma once
// For end-to-end tests: runs a built executable with standard input closed
// and captures its exit status, standard output and standard error. The one
// runner of every end-to-end test: no shell, so no quoting of paths. For the
// fault-injection tests it can also point standard output at /dev/full, a
// closed descriptor or a pipe closed early, limit the address space, ignore
// SIGPIPE, extend the environment and send SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vexa {

/// What one run of a program left.
struct ProgramRun {
  /// Exit status; -1 when the program did not exit normally.
  int status = -1;
  /// The signal that ended the program; 0 when it exited.
  int signal = 0;
  /// Standard output, unless it was kept in `out_file` only or went
  /// elsewhere; for a pipe closed early, the bytes read before closing.
  std::string out;
  std::string err;
  /// The file that holds standard output.
  std::filesystem::path out_file;
};

/// Where a run's standard output ends up.
enum class OutputCapture {
  /// Read into `ProgramRun::out`.
  InMemory,
  /// Left in `ProgramRun::out_file` alone (for outputs of many megabytes).
  KeptInFile,
};

/// Where a run's standard output goes.
enum class OutputTarget {
  /// The file `ProgramRun::out_file`, read back as `OutputCapture` says.
  File,
  /// /dev/full: every write fails with "No space left on device".
  DeviceFull,
  /// Nowhere: descriptor 1 is closed when the program starts.
  Closed,
  /// A pipe the test reads `ProgramRunOptions::pipe_read_bytes` from and then
  /// closes, so that later writes meet a broken pipe.
  PipeClosedEarly,
};

/// What SIGPIPE does in the program.
enum class BrokenPipeSignal {
  /// Ends the program (the system's default).
  Default,
  /// Ignored: a write to a broken pipe fails with EPIPE instead.
  Ignored,
};

/// One variable set in the program's environment on top of the test's own.
struct EnvironmentVariable {
  std::string name;
  std::string value;
};

/// How to run a program.
struct ProgramRunOptions {
  /// The folder the program starts in; empty: the test's own.
  std::filesystem::path working_directory{};
  /// A run that has not ended by then is taken to hang: it is killed and the
  /// test fails.
  std::chrono::milliseconds hang_limit = std::chrono::minutes(10);
  OutputCapture capture = OutputCapture::InMemory;
  /// Where standard output goes.
  OutputTarget output = OutputTarget::File;
  /// With `OutputTarget::PipeClosedEarly`: the bytes read before closing.
  size_t pipe_read_bytes = 0;
  BrokenPipeSignal broken_pipe = BrokenPipeSignal::Default;
  /// The program's address-space limit in bytes (RLIMIT_AS); none: the test's.
  std::optional<uint64_t> address_space_limit{};
  /// Variables set in the program's environment, replacing the test's own.
  std::vector<EnvironmentVariable> environment{};
  /// When set, SIGINT is sent to the program once, this long after its start.
  std::optional<std::chrono::milliseconds> interrupt_after{};
};

/// The whole content of a file (empty when it cannot be read).
[[nodiscard]] inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Starts `program` with `args` and `actions`, which it destroys; the
/// process, or none (failing the current test) when it cannot start.
[[nodiscard]] inline std::optional<pid_t> spawn(const std::string& program,
                                                const std::vector<std::string>& args,
                                                posix_spawn_file_actions_t& actions) {
  std::string name = program;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{name.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return std::nullopt;
  return pid;
}

namespace program_run_detail {

/// `environ` with `extra` set on top: "NAME=value" strings, later ones
/// replacing earlier ones of the same name.
[[nodiscard]] inline std::vector<std::string> environment_with(
    const std::vector<EnvironmentVariable>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& v) {
      return entry.size() > v.name.size() && entry.compare(0, v.name.size(), v.name) == 0 &&
             entry[v.name.size()] == '=';
    });
    if (!replaced) out.push_back(entry);
  }
  for (const EnvironmentVariable& v : extra) out.push_back(v.name + "=" + v.value);
  return out;
}

/// Points descriptor `target` at `fd` and closes `fd`: in the child, between
/// fork and exec, so async-signal-safe calls only.
inline bool move_descriptor(int fd, int target) {
  if (fd < 0) return false;
  if (fd == target) return true;
  if (dup2(fd, target) < 0) return false;
  close(fd);
  return true;
}

/// Everything the child needs, prepared before fork: after it only
/// async-signal-safe calls run.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* out_path;
  const char* err_path;
  const char* working_directory;
  OutputTarget output;
  int pipe_write_end;
  BrokenPipeSignal broken_pipe;
  std::optional<uint64_t> address_space_limit{};
  /// Written the errno of a failed step; closed on exec.
  int report;
};

/// The child's side of fork: sets up its descriptors, limits and signals,
/// then execs; on failure reports errno through `plan.report` and exits 127.
[[noreturn]] inline void exec_child(const ChildPlan& plan) {
  const auto fail = [&plan] {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(plan.report, &error, sizeof error);
    _exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  struct sigaction action {};
  action.sa_handler = plan.broken_pipe == BrokenPipeSignal::Ignored ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) fail();
  if (plan.address_space_limit) {
    const rlimit limit{*plan.address_space_limit, *plan.address_space_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) fail();
  }
  if (!move_descriptor(open("/dev/null", O_RDONLY), 0)) fail();
  if (!move_descriptor(open(plan.err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2)) fail();
  // Standard output last: once it is closed, the next open would take its
  // number.
  switch (plan.output) {
    case OutputTarget::File:
      if (!move_descriptor(open(plan.out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1)) fail();
      break;
    case OutputTarget::DeviceFull:
      if (!move_descriptor(open("/dev/full", O_WRONLY), 1)) fail();
      break;
    case OutputTarget::Closed:
      close(1);
      break;
    case OutputTarget::PipeClosedEarly:
      if (!move_descriptor(plan.pipe_write_end, 1)) fail();
      break;
  }
  if (plan.working_directory[0] != '\0' && chdir(plan.working_directory) != 0) fail();
  execve(plan.program, plan.argv, plan.envp);
  fail();
  _exit(127);
}

/// Reads up to `bytes` from `fd` (fewer when the writer ends first or the
/// run passes `deadline`), then closes it.
[[nodiscard]] inline std::string read_then_close(int fd, size_t bytes,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  while (out.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace program_run_detail

/// Runs `program` with `args`, standard input from /dev/null, capturing its
/// output through files in `scratch` (standard output as `options.output`
/// says). A program that does not exit normally or hangs fails the current
/// test. Started with fork and exec, async-signal-safe calls between them,
/// so that the child can get limits and ignored signals that posix_spawn
/// cannot give; several runs may go on at once from different threads when
/// each has its own `scratch`.
[[nodiscard]] inline ProgramRun run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& scratch,
                                            const ProgramRunOptions& options = {}) {
  namespace detail = program_run_detail;
  ProgramRun r;
  r.out_file = scratch / "stdout.txt";
  const std::filesystem::path err = scratch / "stderr.txt";
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = detail::environment_with(options.environment);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string working_directory = options.working_directory.string();

  // Both pipes close on exec, so that no other child started meanwhile holds
  // an end open.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return r;
  }
  int output[2] = {-1, -1};
  if (options.output == OutputTarget::PipeClosedEarly && pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    close(report[0]);
    close(report[1]);
    return r;
  }
  const detail::ChildPlan plan{program.c_str(),
                               argv.data(),
                               envp.data(),
                               r.out_file.c_str(),
                               err.c_str(),
                               working_directory.c_str(),
                               options.output,
                               output[1],
                               options.broken_pipe,
                               options.address_space_limit,
                               report[1]};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) detail::exec_child(plan);
  close(report[1]);
  if (output[1] >= 0) close(output[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(report[0]);
    if (output[0] >= 0) close(output[0]);
    return r;
  }
  int wstatus = 0;
  int exec_error = 0;
  ssize_t reported = 0;
  do {
    reported = read(report[0], &exec_error, sizeof exec_error);
  } while (reported < 0 && errno == EINTR);
  close(report[0]);
  if (reported > 0) {
    ADD_FAILURE() << program << " could not start: " << std::strerror(exec_error);
    if (output[0] >= 0) close(output[0]);
    waitpid(pid, &wstatus, 0);
    return r;
  }
  const auto deadline = started + options.hang_limit;
  if (output[0] >= 0) r.out = detail::read_then_close(output[0], options.pipe_read_bytes, deadline);
  bool interrupted = false;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    EXPECT_EQ(done, 0) << "waitpid failed";
    if (done != 0) return r;
    const auto now = std::chrono::steady_clock::now();
    if (options.interrupt_after && !interrupted && now >= started + *options.interrupt_after) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (now > deadline) {
      ADD_FAILURE() << "the program hangs; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(wstatus)) << "the program must exit, not crash (signal "
                                  << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0) << ")";
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  if (options.output == OutputTarget::File && options.capture == OutputCapture::InMemory)
    r.out = slurp(r.out_file);
  r.err = slurp(err);
  return r;
}

/// What a run stopped by `run_until_lines` left.
struct StoppedRun {
  /// True when the program was still running and the kill ended it.
  bool killed = false;
  /// The watched file's content after the program ended.
  std::string text;
};

/// Runs `program` with `args` (standard input from /dev/null, standard
/// output to `scratch`/stdout.txt) and kills it with SIGKILL as soon as
/// `watched` holds `lines` lines, or after two minutes of polling: what a run
/// stopped midway leaves behind.
inline StoppedRun run_until_lines(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& watched, long lines,
                                  const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::optional<pid_t> started = spawn(program, args, actions);
  if (!started) return {};
  const pid_t pid = *started;
  std::string text;
  for (int polls = 0; polls < 6000 && std::count(text.begin(), text.end(), '\n') < lines; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = slurp(watched);
  }
  kill(pid, SIGKILL);
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
  return {WIFSIGNALED(wstatus), slurp(watched)};
}

}  // namespace vexa
