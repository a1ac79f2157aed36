/*
 * Rejects a snapshot at the first broken rule, working from the header fields down to single
 * transfers, so the transfer rules receive a tile count already known to lie in the C600 range.
 */
#include "snapshot/snapshot.h"

#include <unordered_set>

#include <fmt/format.h>

#include "snapshot/transfer_rules.h"
#include "support/try.h"

namespace vexa {

LoweringResult<void> ExchangeScheduleSnapshot::validate() const {
  if (schema_version != kSnapshotSchemaVersion)
    return invalid_snapshot(fmt::format("unsupported schema version {} (expected {})",
                                        schema_version, kSnapshotSchemaVersion));
  if (tile_count < 1 || tile_count > kC600TileCount)
    return invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count));

  std::unordered_set<ExchangePhaseId> seen;
  seen.reserve(phases.size());
  for (const ExchangeScheduleProblem& problem : phases) {
    // The second member is false for an identifier already in the set, so phases 7 and 7 fail at
    // the later one, before its transfers are looked at.
    if (!seen.insert(problem.phase).second)
      return invalid_snapshot(fmt::format("duplicate phase {}", problem.phase));
    for (size_t index = 0; index < problem.transfers.size(); ++index)
      VEXA_TRY_VOID(
          check_snapshot_transfer(problem.phase, index, problem.transfers[index], tile_count));
  }
  return {};
}

}  // namespace vexa
