#pragma once
// The result file as a run writes it: one record per line, each written whole
// and flushed at once, from any thread.

#include <cstdio>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// A result file open for writing.
class ResultFile {
 public:
  /// Creates or truncates `path`; fails with "create {path}" over the system's error.
  [[nodiscard]] static std::expected<ResultFile, ErrorChain> create(const std::string& path);

  ResultFile(ResultFile&& other) noexcept;
  ResultFile& operator=(ResultFile&&) = delete;
  ~ResultFile();

  /// Appends `record` and a newline, then flushes, under the file's lock: a
  /// reader, or a killed run, sees whole lines only.
  [[nodiscard]] std::expected<void, ErrorChain> write(std::string_view record);

  /// Closes the file; fails when the last data could not be written.
  [[nodiscard]] std::expected<void, ErrorChain> close();

 private:
  ResultFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

  std::string path_;
  std::FILE* file_ = nullptr;
  std::mutex lock_;
};

}  // namespace vexa
