#pragma once
// Reads a snapshot file straight into the records, a valid file in one
// streaming pass.
//
// Each record is a JSON object keyed by its field names (every key required,
// none twice, unknown keys skipped with their whole value) or, alternatively,
// a JSON array of its fields in declared order. Numbers must be non-negative
// integers that fit their field. `width` is "Word32" or "Paired64", or an
// object with the variant name as its only key and null as its value.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>

#include "snapshot/snapshot.h"

namespace vexa {

/// Why a snapshot could not be read: the reader's message, naming the place
/// ("... at line L column C"), or the operating system's read error.
struct SnapshotReadError {
  std::string message;

  /// The message.
  [[nodiscard]] const std::string& to_string() const { return message; }
  bool operator==(const SnapshotReadError&) const = default;
};

/// A snapshot or the reason it could not be read.
using SnapshotReadResult = std::expected<ExchangeScheduleSnapshot, SnapshotReadError>;

/// Size of the buffer through which the file is read.
inline constexpr size_t kSnapshotReadBufferBytes = 8192;

/// The readers read_snapshot may use.
enum class SnapshotReaders : uint8_t {
  /// The fast reader (snapshot_fast_reader.h) over the whole file in memory,
  /// and the exact reader wherever it gives way.
  FastThenExact,
  /// The exact reader alone: for comparing the two.
  ExactOnly,
};

/// Reads and decodes `file` from its current position to its end. The file
/// stays open. A file that cannot seek (a pipe) is first copied into a
/// temporary file and read from there. The fast reader takes a valid file in
/// one pass over memory; anything it does not take goes to the exact reader,
/// which reads the file again from that position in one streaming pass, then
/// on failure once more to name the failure exactly, and once more to find
/// its line and column. The result never depends on `readers`. Records that
/// memory cannot hold fail as the system's out-of-memory error.
[[nodiscard]] SnapshotReadResult read_snapshot(
    std::FILE* file, SnapshotReaders readers = SnapshotReaders::FastThenExact);

}  // namespace vexa
