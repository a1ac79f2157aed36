#pragma once
// A file of records written one line at a time as a run goes (JSON Lines):
// each line reaches the file whole in one write, from any thread, so a
// reader or a killed run sees whole lines only; a line that cannot be
// written whole (a full disk) is cut off again.

#include <sys/types.h>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// A line file open for writing.
class LineFile {
 public:
  /// Creates or truncates `path` (a device or FIFO is written as it is);
  /// fails with "create {path}" over the system's error.
  [[nodiscard]] static std::expected<LineFile, ErrorChain> create(const std::string& path);

  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&&) = delete;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  /// Appends `record` and a newline under the file's lock; fails with
  /// "write {path}" over the system's error, leaving the file as it was
  /// before the line.
  [[nodiscard]] std::expected<void, ErrorChain> write_line(std::string_view record);

  /// Closes the file; fails with "close {path}" when the system reports an
  /// error for data written before.
  [[nodiscard]] std::expected<void, ErrorChain> close();

  /// The path as given.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  LineFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  // Bytes of whole lines written so far: where a failed line is cut off.
  off_t whole_ = 0;
  std::mutex lock_;
};

}  // namespace vexa
