#pragma once
// One snapshot phase ready for every scheduling stage: its topology, its
// pending transfers and all that the stages derive from them (the receive
// configuration, the dependency model, every transfer's rows), built once and
// read by the greedy run and its alignment retry, the improvement search,
// explicit orders and the finish.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/improvement_search.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/retry_start.h"
#include "scheduling/schedule_strategy.h"
#include "scheduling/scheduling_options.h"
#include "scheduling/transfer_placement.h"
#include "scheduling/transfer_row_table.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Which widths a phase's transfers are scheduled with.
enum class TransferWidths : uint8_t {
  /// The widths the snapshot gives.
  AsGiven,
  /// Ordinary or paired for the whole phase, whichever schedules strictly
  /// shorter, as `vexa-tests --select-widths` does; the snapshot must give
  /// ordinary transfers.
  Chosen,
};

/// The topology of the first `tile_count` tiles of the C600 layout; a tile
/// count of 0 or above 1472 fails with the tile-count snapshot error.
[[nodiscard]] LoweringResult<Topology> phase_topology(uint16_t tile_count);

/// A phase's topology and pending transfers, checked, before anything is
/// derived from them. Every tile of every transfer is below `tile_count`.
struct PhaseTransfers {
  /// The phase's tiles, shared with the phases prepared again from it.
  std::shared_ptr<const Topology> topology;
  /// The logical tile count.
  uint16_t tile_count = 0;
  /// The snapshot's phase id.
  ExchangePhaseId phase = 0;
  /// The pending transfers, in problem order.
  std::vector<PendingTransfer> transfers;
  /// How their widths are decided.
  TransferWidths widths = TransferWidths::AsGiven;
};

/// The topology and the pending transfers of `problem`: fails as
/// `phase_topology`, then as `pending_from_problem`, then, with `Chosen`
/// widths, with "width selection requires an ordinary-transfer capture" for a
/// problem that gives a paired transfer.
[[nodiscard]] LoweringResult<PhaseTransfers> phase_transfers(uint16_t tile_count,
                                                             const ExchangeScheduleProblem& problem,
                                                             TransferWidths widths);

/// A finished phase: its result record and what the record leaves out of the
/// best schedule, which a timeline draws.
struct ScheduledPhase {
  /// The result record that `vexa-tests` reports.
  PhysicalExchangePhase result;
  /// Per transfer, its placement in the best schedule.
  std::vector<std::optional<TransferPlacement>> placements;
  /// What produced the best schedule.
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
};

struct PhaseSchedule;

/// A phase with everything the scheduling stages read, derived once. The
/// dependency model, the row table and every `PhaseInputs` handed out view
/// its transfers, so it never moves; runs on two threads read it at once.
struct PreparedPhase {
  /// Derives the receive configuration, the dependency model and the row
  /// table of `given`; when `options` would start the phase's alignment retry
  /// on a second core (`retry_start`), the row table is routed there while
  /// the dependency model is derived. The result is the same either way.
  explicit PreparedPhase(PhaseTransfers given, const SchedulingOptions& options = {});
  PreparedPhase(const PreparedPhase&) = delete;
  PreparedPhase& operator=(const PreparedPhase&) = delete;

  /// What every placement into a schedule of the phase reads.
  [[nodiscard]] PhaseInputs inputs() const { return {topology, problem, receive, &rows}; }

  /// The production schedule: the greedy schedule (rebuilt once with
  /// incremental alignment validation when its programs break the
  /// instruction-alignment rule), then the improvement search; with `Chosen`
  /// widths, for the ordinary transfers and, when some can be paired, for the
  /// paired ones too (`select_transfer_widths`). When the search keeps the
  /// greedy schedule, its trial encoding is kept as the finished programs.
  /// `options` decide how the retry is started, never the result.
  [[nodiscard]] LoweringResult<PhaseSchedule> schedule_phase(
      const SchedulingOptions& options, FinishedBuilder finished_builder) const;

  /// `schedule_phase` over the phase's own transfers, whatever its widths.
  [[nodiscard]] LoweringResult<ScheduledPending> schedule_transfers(
      const SchedulingOptions& options, FinishedBuilder finished_builder) const;

  /// The schedule of the explicit `order` of the phase's own transfers,
  /// placed once more with incremental alignment validation when its programs
  /// break the instruction-alignment rule, quietly; credited to `strategy`,
  /// its own horizon as the initial one.
  [[nodiscard]] LoweringResult<ScheduledPending> schedule_order(std::span<const size_t> order,
                                                                ScheduleStrategy strategy) const;

  /// Finishes the programs of `scheduled`, a schedule of the phase's own
  /// transfers, (unless already finished) into the phase result, keeping its
  /// placements and strategy beside it. Taken by reference and emptied, so
  /// the schedule is not moved once more on the way.
  [[nodiscard]] LoweringResult<ScheduledPhase> finish(ScheduledPending&& scheduled) const;

  /// The logical tile count.
  const uint16_t tile_count;
  /// The snapshot's phase id.
  const ExchangePhaseId phase;
  /// How the widths of the scheduled transfers are decided.
  const TransferWidths widths;
  /// Owns `topology`, which phases prepared again from this one share.
  const std::shared_ptr<const Topology> shared_topology;
  /// The first `tile_count` tiles of the C600 layout.
  const Topology& topology;
  /// The pending transfers, in problem order.
  const std::vector<PendingTransfer> transfers;
  /// The receive configuration of `transfers`.
  const ReceiveConfiguration receive;
  /// The dependency model of `transfers`.
  const SchedulingProblem problem;
  /// Every transfer's rows, routed once.
  const TransferRowTable rows;

 private:
  /// What the constructor derives from the transfers before it keeps them.
  struct Derived;
  PreparedPhase(PhaseTransfers&& given, Derived&& derived);
  /// The receive configuration, then the dependency model on this thread
  /// and, with `SecondCore`, the row table on another one meanwhile (else
  /// after it).
  [[nodiscard]] static Derived derive(const PhaseTransfers& given, RetryStart start);
};

/// The best schedule of a prepared phase and the phase whose transfers it
/// placed; it must not outlive the prepared phase.
struct PhaseSchedule {
  /// The transfers rebuilt with other widths (the paired set a width
  /// choice kept, a replayed recipe's), when the schedule placed them; null
  /// when it placed the prepared phase's own.
  std::unique_ptr<const PreparedPhase> rebuilt;
  /// The phase whose transfers `scheduled` placed: the prepared one or
  /// `*rebuilt`.
  const PreparedPhase* placed = nullptr;
  /// The schedule.
  ScheduledPending scheduled;

  /// `*placed`.
  [[nodiscard]] const PreparedPhase& phase() const { return *placed; }
  /// The phase result of the schedule (`PreparedPhase::finish`).
  [[nodiscard]] LoweringResult<ScheduledPhase> finish() && {
    return placed->finish(std::move(scheduled));
  }
};

/// `phase_transfers`, and the phase prepared from them under `options`.
[[nodiscard]] LoweringResult<PreparedPhase> prepare_phase(uint16_t tile_count,
                                                          const ExchangeScheduleProblem& problem,
                                                          TransferWidths widths,
                                                          const SchedulingOptions& options = {});

/// Finishes the programs of `scheduled.schedule` into `scheduled.finished`
/// unless they are there already.
[[nodiscard]] ExchangeResult<void> finish_programs(ScheduledPending& scheduled);

}  // namespace vexa
