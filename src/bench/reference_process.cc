/*
 * Runs a helper program as a child process and asks it for timings over a socket, one line each
 * way. start() spawns the helper and reads its greeting for the version; sample() then sends a
 * request and parses the answer, both through read_line(). The object owns the process id and the
 * socket, and the destructor gives up both.
 */
#include "bench/reference_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/try.h"

extern char** environ;

namespace vexa {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGreeting = "vexa-bench-reference ";

[[nodiscard]] std::expected<std::string, ErrorChain> helper_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(ErrorChain(error.message()).context("find this executable"));
  return (self.parent_path() / "vexa-bench-reference").string();
}

}  // namespace

std::expected<ReferenceProcess, ErrorChain> ReferenceProcess::start() {
  VEXA_TRY(std::string path, helper_path());
  const auto failed = [&path](std::string cause) {
    return std::unexpected(
        ErrorChain(std::move(cause))
            .context(fmt::format("start the machine reference helper {}", path)));
  };
  // A socket rather than pipes: a write to a helper that is gone fails
  // (MSG_NOSIGNAL) instead of raising SIGPIPE.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return failed(os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so the helper keeps its end as standard
  // input and output while both original descriptors close in it.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The parent's copy of the helper's end is closed next: while it stayed open, read_line() would
  // wait on instead of seeing the end when the helper exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ::close(ends[0]);
    return failed(os_error_text(spawned));
  }
  // From here the object owns the process and the socket, so the failure returns below also close
  // and reap.
  ReferenceProcess process(pid, ends[0], path);
  std::expected<std::string, ErrorChain> greeting = process.read_line();
  if (!greeting) return failed(greeting.error().long_form());
  if (!greeting->starts_with(kGreeting) || greeting->size() == kGreeting.size())
    return failed(fmt::format("it greeted with \"{}\", not its version", *greeting));
  process.version_ = greeting->substr(kGreeting.size());
  return process;
}

// The -1 values left behind make the other object's destructor do nothing. The mutex is not moved
// but made anew, so no sample may be running during a move.
ReferenceProcess::ReferenceProcess(ReferenceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      path_(std::move(other.path_)),
      version_(std::move(other.version_)) {}

ReferenceProcess::~ReferenceProcess() {
  // Closing must come before waiting: the helper reads until its input ends, so the other order
  // would wait forever.
  if (socket_ >= 0) ::close(socket_);
  // Its input ended, the helper exits.
  if (pid_ > 0)
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::expected<std::string, ErrorChain> ReferenceProcess::read_line() {
  std::string line;
  for (char c = 0;;) {
    const ssize_t n = ::read(socket_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrorChain(os_error_text(errno)));
    if (n == 0) return std::unexpected(ErrorChain("it ended"));
    if (c == '\n') return line;
    line += c;
  }
}

std::expected<double, ErrorChain> ReferenceProcess::sample() {
  // Held from request to answer, so that a second caller cannot take the first one's timing.
  const std::lock_guard<std::mutex> held(lock_);
  const auto failed = [this](std::string cause) {
    return std::unexpected(ErrorChain(std::move(cause))
                               .context(fmt::format("time the machine reference in {}", path_)));
  };
  constexpr std::string_view kRequest = "time\n";
  for (size_t done = 0; done < kRequest.size();) {
    const ssize_t n = ::send(socket_, kRequest.data() + done, kRequest.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(os_error_text(errno));
    done += static_cast<size_t>(n);
  }
  std::expected<std::string, ErrorChain> answer = read_line();
  if (!answer) return failed(answer.error().long_form());
  double ms = 0;
  const char* end = answer->data() + answer->size();
  const auto [at, error] = std::from_chars(answer->data(), end, ms);
  // The whole line must be a number: "3.14x" stops short of the end. Written as !(ms >= 0), the
  // test turns away NaN as well as negatives.
  if (error != std::errc() || at != end || !(ms >= 0))
    return failed(fmt::format("it answered \"{}\", not a time", *answer));
  return ms;
}

}  // namespace vexa
