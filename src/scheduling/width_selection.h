#pragma once
// Ordinary or paired transfers for a whole phase: every multicast that can be
// sent by its source and the source's pair partner together, into pairs of
// destination tiles at one address, is either paired or none is. The phase is
// scheduled both ways and the strictly shorter schedule wins.

#include <optional>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Whether a phase is scheduled with the comparison of ordinary and paired
/// transfers, as `vexa-tests --select-widths` does.
enum class WidthSelection : uint8_t { Off, On };

/// Per transfer, its paired alternative where it has one.
[[nodiscard]] LoweringResult<std::vector<std::optional<PendingTransfer>>>
paired_transfer_alternatives(std::span<const PendingTransfer> transfers, const Topology& topology,
                             uint16_t tile_count);

/// Schedules the ordinary transfers and, when some can be paired, the paired
/// set too, one after the other under `options`, and returns the better
/// result (equal horizons keep the ordinary).
[[nodiscard]] LoweringResult<OwnedPendingSchedule> select_transfer_widths(
    ExchangePhaseId phase, const Topology& topology, std::vector<PendingTransfer> transfers,
    uint16_t tile_count, FinishedBuilder finished_builder, const SchedulingOptions& options);

}  // namespace vexa
