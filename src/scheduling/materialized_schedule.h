#pragma once
// One phase's schedule while it is being built: the phase program builder that
// accumulates every tile's timed program, plus what the schedulers and the
// improvement search read back. Transfers are appended one at a time, in an
// order chosen by the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/phase_program_builder.h"
#include "exchange/topology.h"
#include "result/exchange_activity.h"
#include "scheduling/activity_log.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/tile_memory_schedule.h"
#include "scheduling/transfer_placement.h"
#include "scheduling/transfer_row_table.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// The cycles from which a tile's send side and receive side are free.
struct TileReady {
  uint32_t send = 0;
  uint32_t receive = 0;
};

/// Per tile, the last transfer that sent from (or was paired-sent through) it
/// and the last that was received on it. Owned by the caller of `append`.
struct LastTransfers {
  std::optional<size_t> last_send;
  std::optional<size_t> last_receive;
};

/// The validation work budget of a phase: sum over tiles of
/// (out + in) * (out + 3 * in + 1), times 4, at least 0x20000000 (saturating).
[[nodiscard]] uint64_t validation_budget(uint16_t tile_count,
                                         std::span<const PendingTransfer> transfers);

/// What every placement into one phase's schedule reads besides the schedule,
/// as a prepared phase hands it out (`PreparedPhase::inputs`).
struct PhaseInputs {
  /// The phase's tiles.
  const Topology& topology;
  /// The dependency model, with every transfer of the phase by index.
  const SchedulingProblem& problem;
  /// How each tile receives.
  const ReceiveConfiguration& receive;
  /// The transfers' rows routed ahead, if any; a transfer it does not hold is
  /// routed as it is placed.
  const TransferRowTable* rows = nullptr;
};

/// A schedule under construction.
struct MaterializedSchedule {
  /// An empty schedule; the builder gets the phase's validation budget.
  MaterializedSchedule(uint16_t tile_count, std::span<const PendingTransfer> transfers);

  /// Places transfer `index` at its earliest memory-safe offset not before
  /// `not_before`, checking each changed tile's encoding at once under
  /// `EncodingValidation::Incremental`; returns its finish cycle. A failure
  /// leaves the schedule unusable.
  [[nodiscard]] LoweringResult<uint32_t> append(const PhaseInputs& phase, size_t index,
                                                uint32_t not_before, EncodingValidation validation,
                                                std::vector<LastTransfers>& last_transfers);

  /// Marks every transfer placed: sets `horizon` and releases the memory
  /// accesses, which only further placements read (the largest part of a
  /// schedule kept while another is tried).
  void complete();

  /// Every tile's activities in placement order; `transfers` are the
  /// schedule's.
  [[nodiscard]] std::vector<std::vector<ExchangeActivity>> activities(
      std::span<const PendingTransfer> transfers) const;

  PhaseProgramBuilder builder;
  std::vector<TileReady> tile_ready;
  /// Every placed access; released once the schedule is complete.
  TileMemorySchedule memory;
  /// The cycles of every placement, for `activities`.
  ActivityLog activity_log;
  /// The transfers in placement order.
  std::vector<size_t> order;
  /// Per transfer.
  std::vector<std::optional<TransferPlacement>> placements;
  /// Set by the creator once every transfer is placed.
  uint32_t horizon = 0;

  /// Storage of one placement, kept from one to the next so that placing a
  /// transfer allocates nothing for it.
  struct PlacementScratch {
    std::vector<uint16_t> receivers;
    std::vector<uint32_t> destination_addresses;
    std::vector<MemoryElementRanks> destination_ranks;
    /// The timing of the transfer committed last.
    PhaseTransferTiming timing;
  };
  PlacementScratch scratch;
};

}  // namespace vexa
