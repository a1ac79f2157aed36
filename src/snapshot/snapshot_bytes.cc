#include "snapshot/snapshot_bytes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace vexa {
namespace {

// Room for the first read: a regular file may say it is empty and hold more
// (as files under /proc do).
constexpr size_t kFirstReadCapacity = size_t{1} << 16;

// A buffer of `capacity` bytes and the padding, left uninitialised: the file
// overwrites it at once.
std::unique_ptr<char[]> new_buffer(size_t capacity) {
  return std::make_unique_for_overwrite<char[]>(capacity + kSnapshotBytesPadding);
}

// Bytes left in a regular `file` from its position by its size (0 when it
// stands past its size), or nothing for any other kind of file.
std::optional<size_t> regular_file_remainder(std::FILE* file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t position = ftello(file);
  if (position < 0) return std::nullopt;
  if (status.st_size < position) return 0;
  return static_cast<size_t>(status.st_size - position);
}

}  // namespace

SnapshotBytes snapshot_bytes_of(std::string_view text) {
  SnapshotBytes bytes{new_buffer(text.size()), text.size()};
  std::memcpy(bytes.buffer.get(), text.data(), text.size());
  std::memset(bytes.buffer.get() + text.size(), 0, kSnapshotBytesPadding);
  return bytes;
}

std::optional<SnapshotBytes> read_snapshot_bytes(std::FILE* file) {
  // A device may never end (/dev/zero); the exact reader stops at its first
  // NUL byte.
  const std::optional<size_t> remainder = regular_file_remainder(file);
  if (!remainder) return std::nullopt;
  // One byte more than the size asked for, so that a file of the expected
  // size is read whole by one call and its end seen without another.
  size_t capacity = std::max<size_t>(*remainder + 1, kFirstReadCapacity);
  SnapshotBytes bytes{new_buffer(capacity), 0};
  for (;;) {
    bytes.size += std::fread(bytes.buffer.get() + bytes.size, 1, capacity - bytes.size, file);
    if (bytes.size < capacity) break;
    // The file is larger than it said: grow and read on.
    capacity *= 2;
    std::unique_ptr<char[]> larger = new_buffer(capacity);
    std::memcpy(larger.get(), bytes.buffer.get(), bytes.size);
    bytes.buffer = std::move(larger);
  }
  if (std::ferror(file)) return std::nullopt;
  std::memset(bytes.buffer.get() + bytes.size, 0, kSnapshotBytesPadding);
  return bytes;
}

}  // namespace vexa
