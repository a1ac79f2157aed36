/*
 * Writes a buffer to a file in binary mode and turns a failed open, write or close into an error
 * naming the path.
 */
#include "explore/text_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<void, ErrorChain> write_text_file(const std::string& path, std::string_view text) {
  auto failed = [&](int error_number) {
    return std::unexpected(
        ErrorChain(os_error_text(error_number)).context(fmt::format("write {}", path)));
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return failed(errno);
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) return failed(errno);
  // Closed by hand because buffered data may fail only at this point, and the deleter drops that
  // result; release() prevents a second close.
  if (std::fclose(file.release()) != 0) return failed(errno);
  return {};
}

}  // namespace vexa
