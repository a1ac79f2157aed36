#pragma once
// The rules every snapshot transfer must satisfy. One check, shared by snapshot
// validation and by the conversion of a phase into pending transfers, so both
// report the same first failure with the same message.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Checks transfer `index` of phase `phase` for a snapshot of `tile_count`
/// tiles, rule by rule, and returns the first failure. On success returns the
/// source's pair partner for a `Paired64` transfer, nothing for `Word32`.
[[nodiscard]] LoweringResult<std::optional<uint16_t>> check_snapshot_transfer(
    ExchangePhaseId phase, size_t index, const ExchangeScheduleTransfer& transfer,
    uint16_t tile_count);

}  // namespace vexa
