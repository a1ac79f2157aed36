#pragma once
// `vexa-bench list`: what the snapshots of a corpus hold.

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// The line of one phase (without its newline): its ID, transfers,
/// destinations, the widths present and the most Repeat iterations of a
/// transfer, e.g. "  phase=3 transfers=16 destinations=19 widths=Word32 repeats=2".
[[nodiscard]] std::string phase_listing(const ExchangeScheduleProblem& problem);

/// Whether every snapshot of a listing loaded.
enum class SnapshotsListed {
  AllLoaded,
  SomeFailed,
};

/// For every snapshot under `paths`: "{path} tiles={n} phases={m}", then one
/// line per phase; a snapshot that does not load gives "{path} error: ..."
/// instead. Fails when a write to `out` fails (the last lines may still sit
/// in its buffer: the caller flushes it).
[[nodiscard]] std::expected<SnapshotsListed, ErrorChain> list_snapshots(
    const std::vector<std::string>& paths, std::FILE* out);

}  // namespace vexa
