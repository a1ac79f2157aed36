#pragma once
// Loading the snapshot at start-up: open, read, validate, and the optional
// first-iteration-only rewrite.

#include <expected>
#include <string>

#include "snapshot/snapshot.h"
#include "snapshot/snapshot_bytes.h"
#include "support/error_chain.h"

namespace vexa {

/// Opens `path`, reads it through the snapshot reader and validates it. An
/// open failure is the context "open {path}" over the system's error, a read
/// or decode failure "parse {path}" over the reader's message; a validation
/// failure is passed up as its own text.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, ErrorChain> load_snapshot(
    const std::string& path);

/// Every byte of `path`, read once from its start to its end, whatever kind
/// of file it is (a pipe, a terminal): what a caller that must also digest
/// the bytes parses with `parse_snapshot`. Fails as `load_snapshot` does: an
/// open failure as "open {path}", a read failure as "parse {path}", each over
/// the system's error.
[[nodiscard]] std::expected<SnapshotBytes, ErrorChain> read_snapshot_file(const std::string& path);

/// The snapshot in `bytes`, the content of `path`, read and validated as
/// `load_snapshot` reads and validates the file, with the same failures.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, ErrorChain> parse_snapshot(
    const std::string& path, const SnapshotBytes& bytes);

/// Cuts every transfer's source addresses to the first Repeat iteration's
/// (validation has ensured there is one).
void keep_first_iteration(ExchangeScheduleSnapshot& snapshot);

}  // namespace vexa
