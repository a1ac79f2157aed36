#pragma once
// A snapshot file's bytes held in one buffer, for the fast reader, which looks
// a few bytes ahead without checking for the end.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace vexa {

/// NUL bytes that always follow the text of a SnapshotBytes.
inline constexpr size_t kSnapshotBytesPadding = 64;

/// The bytes of a snapshot file in memory, followed by kSnapshotBytesPadding
/// NUL bytes.
struct SnapshotBytes {
  std::unique_ptr<char[]> buffer;
  size_t size = 0;

  /// The file's bytes, without the padding.
  [[nodiscard]] std::string_view text() const { return {buffer.get(), size}; }
};

/// A copy of `text` followed by the padding.
[[nodiscard]] SnapshotBytes snapshot_bytes_of(std::string_view text);

/// What remains of a regular `file` from its current position to its end, or
/// nothing for any other kind of file or when reading fails (the exact reader
/// then reads the file and reports why). The file is left where reading
/// stopped.
[[nodiscard]] std::optional<SnapshotBytes> read_snapshot_bytes(std::FILE* file);

}  // namespace vexa
