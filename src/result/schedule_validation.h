#pragma once
// An independent check of one scheduled phase against the problem it came
// from: it trusts nothing the scheduler computed and recomputes everything
// from the problem, the C600 fabric and the decoded programs.

#include <cstdint>

#include "result/physical_exchange_phase.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Checks `phase`, the result of scheduling `problem` for a snapshot of
/// `tile_count` tiles, and returns the first broken invariant (an `Invariant`
/// sentence, or the decoder's or topology's error wrapped as `Exchange`).
[[nodiscard]] LoweringResult<void> validate_exchange_schedule(
    uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const PhysicalExchangePhase& phase);

}  // namespace vexa
