#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {
namespace {

// Linux's own limit on links followed while resolving one path.
constexpr int kMostLinks = 40;

// `path` with every symbolic link it ends in followed; a dangling link
// resolves to the file it names, which will be created. ELOOP past the limit.
[[nodiscard]] std::expected<std::string, int> follow_links(std::string path) {
  for (int hops = 0; hops < kMostLinks; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(status.st_mode)) return path;
    // The size lstat reports may be 0 (/proc) or stale: a link that fills
    // the buffer may have been cut off, so it is read again into a larger one.
    std::vector<char> buffer(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    ssize_t length = 0;
    for (;;) {
      length = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (length < 0) return std::unexpected(errno);
      if (static_cast<size_t>(length) < buffer.size()) break;
      if (buffer.size() > PATH_MAX) return std::unexpected(ENAMETOOLONG);
      buffer.resize(buffer.size() * 2);
    }
    std::string link(buffer.data(), static_cast<size_t>(length));
    if (!link.empty() && link.front() == '/') {
      path = std::move(link);
      continue;
    }
    // A relative link is read from the folder that holds it.
    const size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    path.append(link);
  }
  return std::unexpected(ELOOP);
}

// The process's file mode creation mask, without changing it (which umask(2)
// alone cannot do safely beside other threads).
[[nodiscard]] mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// Writes all of `bytes` to `fd`, retrying short writes and interruptions;
// 0 or the system's error.
[[nodiscard]] int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace

std::expected<AtomicFile, ErrorChain> AtomicFile::open(std::string path) {
  AtomicFile file;
  file.path_ = std::move(path);

  // What the path names, links followed by the system itself: a device or a
  // FIFO is opened through the path as given, since the links of /proc
  // (/dev/stdout to a pipe) name no file that could be opened by its text.
  struct stat status {};
  bool exists = ::stat(file.path_.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return file.failed(errno);
  if (exists && S_ISDIR(status.st_mode)) return file.failed(EISDIR);
  if (exists && !S_ISREG(status.st_mode)) {
    // A device or a FIFO cannot be replaced by a file: /dev/null stays a
    // device, a FIFO's reader gets the bytes.
    file.target_ = AtomicTarget::InPlace;
    file.fd_ = ::open(file.path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (file.fd_ < 0) return file.failed(errno);
    return file;
  }

  std::expected<std::string, int> resolved = follow_links(file.path_);
  if (!resolved) return file.failed(resolved.error());
  file.resolved_ = std::move(*resolved);
  exists = ::stat(file.resolved_.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) return file.failed(errno);
  if (exists && !S_ISREG(status.st_mode)) return file.failed(EISDIR);
  // A file its owner made read-only is refused as writing it in place would
  // be, not silently replaced by a writable one.
  if (exists && ::faccessat(AT_FDCWD, file.resolved_.c_str(), W_OK, AT_EACCESS) != 0)
    return file.failed(errno);

  const size_t slash = file.resolved_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : file.resolved_.substr(0, slash + 1);
  // The temporary's name adds 8 characters to the target's; a name near the
  // system's limit of 255 is shortened so that the temporary can exist.
  const std::string name =
      (slash == std::string::npos ? file.resolved_ : file.resolved_.substr(slash + 1))
          .substr(0, 200);
  std::string temporary = fmt::format("{}.{}.XXXXXX", folder, name);
  file.fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (file.fd_ < 0) return file.failed(errno);
  file.temporary_ = std::move(temporary);
  // mkstemp creates the file private; it gets the mode of the file it
  // replaces, or that of a new file.
  const mode_t mode = exists ? status.st_mode & 07777 : 0666 & ~current_umask();
  // Owner and group are kept where allowed: both as root, the group where
  // the writer belongs to it; elsewhere the file becomes the writer's.
  if (exists && (status.st_uid != ::geteuid() || status.st_gid != ::getegid()) &&
      ::fchown(file.fd_, status.st_uid, status.st_gid) != 0)
    static_cast<void>(::fchown(file.fd_, static_cast<uid_t>(-1), status.st_gid));
  if (::fchmod(file.fd_, mode) != 0) return file.failed(errno);
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      resolved_(std::move(other.resolved_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      target_(other.target_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this == &other) return *this;
  discard();
  path_ = std::move(other.path_);
  resolved_ = std::move(other.resolved_);
  temporary_ = std::exchange(other.temporary_, {});
  fd_ = std::exchange(other.fd_, -1);
  target_ = other.target_;
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::unexpected<ErrorChain> AtomicFile::failed(int error_number) {
  discard();
  return std::unexpected(
      ErrorChain(os_error_text(error_number)).context(fmt::format("write {}", path_)));
}

std::expected<void, ErrorChain> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return failed(EBADF);
  if (const int failure = write_all(fd_, bytes); failure != 0) return failed(failure);
  return {};
}

std::expected<void, ErrorChain> AtomicFile::commit() {
  if (fd_ < 0) return failed(EBADF);
  if (target_ == AtomicTarget::Replaced && ::fdatasync(fd_) != 0) return failed(errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed(errno);
  if (target_ == AtomicTarget::InPlace) return {};
  if (std::rename(temporary_.c_str(), resolved_.c_str()) != 0) return failed(errno);
  temporary_.clear();
  return {};
}

std::expected<void, ErrorChain> write_file_atomically(std::string path, std::string_view text) {
  std::expected<AtomicFile, ErrorChain> file = AtomicFile::open(std::move(path));
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(text); !written) return written;
  return file->commit();
}

}  // namespace vexa
