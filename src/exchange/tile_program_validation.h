#pragma once
// The check of a finished tile program against the schedule it was built
// from: decoded again, it must reach the tile's horizon, drive exactly the
// scheduled incoming controls at their cycles, and send exactly during the
// scheduled payload intervals.

#include <cstdint>
#include <span>

#include "fabric/decoder.h"
#include "fabric/exchange_error.h"
#include "exchange/tile_program_schedule.h"

namespace vexa {

/// Decodes `words` and checks them against `schedule` (of logical tile
/// `tile`); returns the decoded program or the first rule violated.
[[nodiscard]] ExchangeResult<PlanProgramDiagnostic> validate_tile_program(
    uint16_t tile, const TileProgramSchedule& schedule, std::span<const uint32_t> words);

}  // namespace vexa
