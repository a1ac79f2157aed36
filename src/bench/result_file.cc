/*
 * Owns one stdio stream from create() to close() or destruction; write() and close() take the same
 * lock, and no write() may follow close(), which leaves the stream null.
 */
#include "bench/result_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {
namespace {

[[nodiscard]] ErrorChain os_failure(int error, const std::string& what) {
  return ErrorChain(os_error_text(error)).context(what);
}

}  // namespace

std::expected<ResultFile, ErrorChain> ResultFile::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(os_failure(errno, fmt::format("create {}", path)));
  return ResultFile(path, file);
}

ResultFile::ResultFile(ResultFile&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_) {
  // Leaves the destructor of the moved-from object nothing to close. The mutex is not moved, so
  // move only before threads share the file.
  other.file_ = nullptr;
}

ResultFile::~ResultFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::expected<void, ErrorChain> ResultFile::write(std::string_view record) {
  const std::lock_guard<std::mutex> held(lock_);
  // Keeps an older error from being reported for this write.
  errno = 0;
  if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
      std::fputc('\n', file_) == EOF || std::fflush(file_) != 0)
    return std::unexpected(os_failure(errno, fmt::format("write {}", path_)));
  return {};
}

std::expected<void, ErrorChain> ResultFile::close() {
  const std::lock_guard<std::mutex> held(lock_);
  std::FILE* file = file_;
  // Cleared before the result is known, as fclose ends the stream even when it fails; a second
  // close() then succeeds without doing anything.
  file_ = nullptr;
  if (file != nullptr && std::fclose(file) != 0)
    return std::unexpected(os_failure(errno, fmt::format("close {}", path_)));
  return {};
}

}  // namespace vexa
