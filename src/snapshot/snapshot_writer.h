#pragma once
// Writes a snapshot in the file form the exporter uses: compact JSON with one
// phase header and one transfer per line.

#include <expected>
#include <string>

#include <fmt/format.h>

#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// Appends the JSON text of `snapshot`, ending in a newline, to `out`.
void append_snapshot_json(const ExchangeScheduleSnapshot& snapshot, fmt::memory_buffer& out);

/// The JSON text of `snapshot`.
[[nodiscard]] std::string snapshot_json(const ExchangeScheduleSnapshot& snapshot);

/// Writes the JSON text of `snapshot` to the file at `path` through an
/// `AtomicFile` (whole or not at all; "write {path}" over the system's error
/// on failure), or to standard output for "-" (failing as `write_output`).
[[nodiscard]] std::expected<void, ErrorChain> write_snapshot_file(
    const ExchangeScheduleSnapshot& snapshot, const std::string& path);

}  // namespace vexa
