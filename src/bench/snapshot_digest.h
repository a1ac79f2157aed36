#pragma once
// A snapshot file's size and content digest for the result file.

#include <expected>
#include <string>

#include "bench/records.h"
#include "snapshot/snapshot_bytes.h"
#include "support/error_chain.h"

namespace vexa {

/// The header entry of `path` whose content is `bytes`: their size and
/// SHA-256, or size 0 and no digest when the file could not be read.
[[nodiscard]] SnapshotEntry snapshot_entry(const std::string& path,
                                           const std::expected<SnapshotBytes, ErrorChain>& bytes);

}  // namespace vexa
