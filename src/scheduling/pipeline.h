#pragma once
// One phase of a snapshot, scheduled end to end: topology, pending transfers,
// receive configuration, greedy schedule with one alignment retry, the
// improvement search, and the finished per-tile programs.

#include <cstdint>
#include <vector>

#include "exchange/topology.h"
#include "scheduling/improvement_search.h"
#include "snapshot/lowering_error.h"
#include "scheduling/pending_transfer.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/receive_configuration.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// What `optimize_owned_pending` scheduled and how.
struct OwnedPendingSchedule {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  ScheduledPending scheduled;
};

/// The topology of the first `tile_count` tiles of the C600 layout; a tile
/// count of 0 or above 1472 fails with the tile-count snapshot error.
LoweringResult<Topology> phase_topology(uint16_t tile_count);

/// Schedules one snapshot phase into its result record.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem);

/// The greedy schedule (rebuilt once with incremental alignment validation when
/// its programs break the instruction-alignment rule), then the improvement search.
LoweringResult<ScheduledPending> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, uint16_t tile_count);

/// `optimize_pending_schedule` over owned transfers and their own receive configuration.
LoweringResult<OwnedPendingSchedule> optimize_owned_pending(
    const Topology& topology, std::vector<PendingTransfer> transfers, uint16_t tile_count);

/// Finishes the best schedule's programs into the phase result.
LoweringResult<PhysicalExchangePhase> finish_exchange_run(uint16_t tile_count,
                                                          ExchangePhaseId phase,
                                                          std::vector<uint32_t> incoming_bases,
                                                          ScheduledPending scheduled);

}  // namespace vexa
