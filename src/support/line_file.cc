/*
 * Writes records to a raw descriptor with no buffering in the process. The mutex covers the
 * descriptor and the count of whole bytes, so writes and close exclude one another. That count
 * moves only after a complete line and is the point a failed line is rolled back to.
 */
#include "support/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {
namespace {

[[nodiscard]] std::unexpected<ErrorChain> os_failure(int error, std::string what) {
  return std::unexpected(ErrorChain(os_error_text(error)).context(std::move(what)));
}

}  // namespace

std::expected<LineFile, ErrorChain> LineFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return os_failure(errno, fmt::format("create {}", path));
  return LineFile(path, fd);
}

// The source keeps -1, so its destructor closes nothing. The mutex is not moved but made anew, so
// no other thread may be using the source.
LineFile::LineFile(LineFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), whole_(other.whole_) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, ErrorChain> LineFile::write_line(std::string_view record) {
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line.push_back('\n');
  const std::lock_guard<std::mutex> held(lock_);
  if (fd_ < 0) return os_failure(EBADF, fmt::format("write {}", path_));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written >= 0) {
      rest.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    // Saved first, because the rollback calls below can overwrite errno.
    const int failure = errno;
    // A regular file loses the part of the line that made it; a device or a
    // pipe cannot take it back.
    if (::ftruncate(fd_, whole_) == 0) static_cast<void>(::lseek(fd_, whole_, SEEK_SET));
    return os_failure(failure, fmt::format("write {}", path_));
  }
  whole_ += static_cast<off_t>(line.size());
  return {};
}

std::expected<void, ErrorChain> LineFile::close() {
  const std::lock_guard<std::mutex> held(lock_);
  // Cleared even if closing fails, so the destructor never closes the number again and a second
  // call succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return os_failure(errno, fmt::format("close {}", path_));
  return {};
}

}  // namespace vexa
