#pragma once
// The fast reader: a tokenizer for the snapshot's own schema over a whole file
// in memory, which fills the records directly. It takes only what it is
// certain the exact reader (snapshot_reader.h) takes with the same records:
// ASCII text with no escapes in keys and variant names and only the one-letter
// escapes elsewhere, integers as plain digits, each key at most once, values
// of unknown keys only when shallow and plain, nothing after the root but
// whitespace. Anything else gives way to the exact reader, which reads the
// file from its start and words any failure.

#include <optional>

#include "snapshot/snapshot.h"
#include "snapshot/snapshot_bytes.h"

namespace vexa {

/// The snapshot in `bytes`, or nothing wherever the exact reader must decide.
/// Whenever it returns a snapshot, the exact reader returns an equal one.
[[nodiscard]] std::optional<ExchangeScheduleSnapshot> read_snapshot_fast(
    const SnapshotBytes& bytes);

}  // namespace vexa
