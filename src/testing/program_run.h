#pragma once
// For end-to-end tests: runs a built executable with standard input closed
// and captures its exit status, standard output and standard error. The one
// runner of every end-to-end test: no shell, so no quoting of paths.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
  /// Standard output, unless it was kept in `out_file` only.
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

/// How to run a program.
struct ProgramRunOptions {
  /// The folder the program starts in; empty: the test's own.
  std::filesystem::path working_directory;
  /// A run that has not ended by then is taken to hang: it is killed and the
  /// test fails.
  std::chrono::milliseconds hang_limit = std::chrono::minutes(10);
  OutputCapture capture = OutputCapture::InMemory;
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

/// Runs `program` with `args`, standard input from /dev/null, capturing its
/// output through files in `scratch`. A program that does not exit normally
/// or hangs fails the current test.
[[nodiscard]] inline ProgramRun run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& scratch,
                                            const ProgramRunOptions& options = {}) {
  ProgramRun r;
  r.out_file = scratch / "stdout.txt";
  const std::filesystem::path err = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  const std::optional<pid_t> started = spawn(program, args, actions);
  if (!started) return r;
  const pid_t pid = *started;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.hang_limit;
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    EXPECT_EQ(done, 0) << "waitpid failed";
    if (done != 0) return r;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program hangs; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(wstatus)) << "the program must exit, not crash";
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (options.capture == OutputCapture::InMemory) r.out = slurp(r.out_file);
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
