/*
 * Turns failures of C streams into error values. A successful write may only have reached the
 * stream's buffer, so a flush must follow before the output counts as delivered.
 */
#include "support/output_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {

void reserve_standard_streams() {
  // Ascending order matters: lower numbers are already taken when each one is tested.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is `fd` itself.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

ErrorChain output_error(std::string_view name, int error_number) {
  const FailureNotice notice =
      error_number == EPIPE ? FailureNotice::Quiet : FailureNotice::Printed;
  return ErrorChain(os_error_text(error_number), notice).context(fmt::format("write {}", name));
}

std::expected<void, ErrorChain> write_output(std::FILE* out, std::string_view text,
                                             std::string_view name) {
  // Cleared so that a stale value is not reported; a failure that sets nothing becomes EIO.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size()) return {};
  return std::unexpected(output_error(name, errno != 0 ? errno : EIO));
}

std::expected<void, ErrorChain> flush_output(std::FILE* out, std::string_view name) {
  errno = 0;
  if (std::fflush(out) != 0) return std::unexpected(output_error(name, errno != 0 ? errno : EIO));
  // The error flag persists, so this catches an earlier failed write even when the flush itself
  // succeeds.
  if (std::ferror(out)) return std::unexpected(output_error(name, EIO));
  return {};
}

}  // namespace vexa
