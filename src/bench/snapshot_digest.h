#pragma once
// A snapshot file's size and content digest for the result file.

#include <string>

#include "bench/records.h"

namespace vexa {

/// The header entry of `path`: its size and SHA-256, or size 0 and no digest
/// when it cannot be read.
[[nodiscard]] SnapshotEntry snapshot_entry(const std::string& path);

}  // namespace vexa
