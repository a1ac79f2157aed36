#pragma once
// Ordinary or paired transfers for a whole phase: every multicast that can be
// sent by its source and the source's pair partner together, into pairs of
// destination tiles at one address, is either paired or none is. The phase is
// scheduled both ways and the strictly shorter schedule wins.

#include <optional>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "scheduling/improvement_search.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// Per transfer, its paired alternative where it has one.
[[nodiscard]] LoweringResult<std::vector<std::optional<PendingTransfer>>>
paired_transfer_alternatives(std::span<const PendingTransfer> transfers, const Topology& topology,
                             uint16_t tile_count);

/// Schedules the ordinary transfers of `ordinary` and, when some can be
/// paired, the paired set too (prepared on the same topology), one after the
/// other under `options`, and returns the better schedule (equal horizons keep
/// the ordinary).
[[nodiscard]] LoweringResult<PhaseSchedule> select_transfer_widths(
    const PreparedPhase& ordinary, const SchedulingOptions& options,
    FinishedBuilder finished_builder);

}  // namespace vexa
