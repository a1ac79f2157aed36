#pragma once
// A cheap lower bound on the horizon of any schedule of a phase: the busiest
// endpoint's work, one cycle per item sent or received.

#include <cstdint>
#include <span>

#include "scheduling/pending_transfer.h"

namespace vexa {

/// The largest per-tile send or receive work of `transfers`, saturated to
/// 32 bits; sending and receiving are counted apart. Every tile of every
/// transfer is below `tile_count`.
[[nodiscard]] uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                                 uint16_t tile_count);

}  // namespace vexa
