#include "app/snapshot_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "snapshot/snapshot_fast_reader.h"
#include "snapshot/snapshot_reader.h"
#include "support/os_error.h"

namespace vexa {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Room for the first read when the file does not tell its size.
constexpr size_t kFirstReadCapacity = size_t{1} << 16;

[[nodiscard]] std::unique_ptr<char[]> new_buffer(size_t capacity) {
  return std::make_unique_for_overwrite<char[]>(capacity + kSnapshotBytesPadding);
}

[[nodiscard]] std::expected<ExchangeScheduleSnapshot, ErrorChain> read_and_validate(
    std::FILE* file, const std::string& path) {
  SnapshotReadResult snapshot = read_snapshot(file);
  if (!snapshot)
    return std::unexpected(
        ErrorChain::from(snapshot.error()).context(fmt::format("parse {}", path)));
  LoweringResult<void> valid = snapshot->validate();
  if (!valid) return std::unexpected(ErrorChain::from(valid.error()));
  return std::move(*snapshot);
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, ErrorChain> load_snapshot(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("open {}", path)));
  return read_and_validate(file.get(), path);
}

std::expected<SnapshotBytes, ErrorChain> read_snapshot_file(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("open {}", path)));
  // A regular file's size is the first guess; a pipe or a file that grows
  // is read on until its end.
  struct stat status;
  size_t capacity = kFirstReadCapacity;
  if (fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode))
    capacity = std::max(capacity, static_cast<size_t>(status.st_size) + 1);
  SnapshotBytes bytes{new_buffer(capacity), 0};
  errno = 0;
  for (;;) {
    bytes.size += std::fread(bytes.buffer.get() + bytes.size, 1, capacity - bytes.size, file.get());
    if (bytes.size < capacity) break;
    capacity *= 2;
    std::unique_ptr<char[]> larger = new_buffer(capacity);
    std::memcpy(larger.get(), bytes.buffer.get(), bytes.size);
    bytes.buffer = std::move(larger);
  }
  if (std::ferror(file.get()))
    return std::unexpected(
        ErrorChain(os_error_text(errno != 0 ? errno : EIO)).context(fmt::format("parse {}", path)));
  std::memset(bytes.buffer.get() + bytes.size, 0, kSnapshotBytesPadding);
  return bytes;
}

std::expected<ExchangeScheduleSnapshot, ErrorChain> parse_snapshot(const std::string& path,
                                                                   const SnapshotBytes& bytes) {
  // The fast reader first, as read_snapshot tries it on a regular file; where
  // it gives way, the snapshot reader over the same bytes decides and names
  // any failure by line and column.
  std::optional<ExchangeScheduleSnapshot> fast;
  try {
    fast = read_snapshot_fast(bytes);
  } catch (const std::bad_alloc&) {
    // As the snapshot reader reports records that memory cannot hold.
    return std::unexpected(
        ErrorChain(os_error_text(ENOMEM)).context(fmt::format("parse {}", path)));
  }
  if (fast) {
    LoweringResult<void> valid = fast->validate();
    if (!valid) return std::unexpected(ErrorChain::from(valid.error()));
    return std::move(*fast);
  }
  const std::unique_ptr<std::FILE, FileCloser> file(fmemopen(bytes.buffer.get(), bytes.size, "r"));
  if (!file)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("parse {}", path)));
  return read_and_validate(file.get(), path);
}

void keep_first_iteration(ExchangeScheduleSnapshot& snapshot) {
  // resize(1) would add a zero address to an empty list, so this must run after load_snapshot has
  // succeeded.
  for (ExchangeScheduleProblem& problem : snapshot.phases)
    for (ExchangeScheduleTransfer& transfer : problem.transfers)
      transfer.source_addresses.resize(1);
}

}  // namespace vexa
