/*
 * Replaces a file's content in stages, with one errno value carrying the first failure past the
 * remaining stages into the error chain. The descriptor is closed even when writing failed.
 */
#include "timeline/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {
namespace {

[[nodiscard]] std::unexpected<ErrorChain> write_error(const std::string& path, int error_number) {
  return std::unexpected(
      ErrorChain(os_error_text(error_number)).context(fmt::format("write {}", path)));
}

// Writes all of `text` to `fd`, retrying short writes and interruptions.
[[nodiscard]] int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 4096 of 10000 bytes were taken, the next round offers the remaining 5904.
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace

std::expected<void, ErrorChain> write_file_replacing(const std::string& path,
                                                     std::string_view text) {
  // Same folder as the target, so the rename cannot cross file systems.
  const std::string temporary = fmt::format("{}.tmp-{}", path, ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return write_error(path, errno);
  int failure = write_all(fd, text);
  // Closing can report a write error that was delayed until now, so it is checked before the
  // rename; an earlier failure keeps its own error number.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure == 0) return {};
  ::unlink(temporary.c_str());
  return write_error(path, failure);
}

}  // namespace vexa
