#pragma once
// One phase of a snapshot, scheduled end to end: topology, pending transfers,
// receive configuration, greedy schedule with one alignment retry, the
// improvement search, and the finished per-tile programs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "exchange/topology.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/improvement_search.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/order_materialization.h"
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

/// What `optimize_owned_pending` scheduled and how.
struct OwnedPendingSchedule {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  ScheduledPending scheduled;
};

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

/// Whether `materialize_with_alignment_retry` reports a retry as events.
enum class AlignmentRetryEvents : uint8_t { Quiet, Reported };

/// How a schedule is built: `materialize(validation, stop)` chooses offsets
/// with the instruction-alignment rule checked as each transfer is placed
/// under `Incremental`, else leaves the rule to the trial encoding of the
/// result. It may give up, returning nothing, once `stop` is requested; a
/// token without a stop source asks for the result. Called from two threads
/// at once when a retry is started ahead.
using ScheduleMaterializer = std::function<std::optional<LoweringResult<TrialSchedule>>(
    EncodingValidation, const std::stop_token&)>;

/// `materialize(Deferred)`, and once more `materialize(Incremental)` when that fails with
/// the instruction-alignment error: the cheap deferred check first, the slower
/// incremental one only for a schedule that cannot be encoded. Any other
/// failure is returned as it is. With `SecondCore` the incremental run starts
/// at once on its own thread, kept off the caller's CPU, which also finishes
/// its programs when they encode, and is stopped when the deferred one does
/// not fail on alignment; the schedule is the same. With `Reported`, the
/// retry is announced and its time and outcome logged, naming
/// `transfer_count`.
[[nodiscard]] LoweringResult<TrialSchedule> materialize_with_alignment_retry(
    const ScheduleMaterializer& materialize, size_t transfer_count, AlignmentRetryEvents events,
    RetryStart start);

/// The greedy schedule as the alignment retry asks for it: under `Deferred`
/// with its trial encoding (failing when that fails), under `Incremental`
/// without one. Nothing once `stop` is requested.
[[nodiscard]] std::optional<LoweringResult<TrialSchedule>> greedy_trial_schedule(
    const PhaseInputs& phase, EncodingValidation validation, const std::stop_token& stop);

/// `order` materialized through `materialize_with_alignment_retry`, quietly:
/// the schedule of an explicit order (a stored recipe, a searched order).
[[nodiscard]] LoweringResult<TrialSchedule> materialize_order_with_alignment_retry(
    const PhaseInputs& phase, std::span<const size_t> order);

/// Finishes the programs of `scheduled.schedule` into `scheduled.finished`
/// unless they are there already.
[[nodiscard]] ExchangeResult<void> finish_programs(ScheduledPending& scheduled);

/// The topology of the first `tile_count` tiles of the C600 layout; a tile
/// count of 0 or above 1472 fails with the tile-count snapshot error.
[[nodiscard]] LoweringResult<Topology> phase_topology(uint16_t tile_count);

/// Schedules one snapshot phase: topology, pending transfers, receive
/// configuration, `optimize_pending_schedule` under `options`,
/// `finish_exchange_run`.
[[nodiscard]] LoweringResult<ScheduledPhase> schedule_exchange_phase(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options);

/// The result record of `schedule_exchange_phase`.
[[nodiscard]] LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options);

/// The greedy schedule (rebuilt once with incremental alignment validation when
/// its programs break the instruction-alignment rule), then the improvement
/// search. When the search keeps the greedy schedule, its trial encoding is
/// kept as the finished programs. `options` decide how the retry is started
/// (`retry_start`), never the result.
[[nodiscard]] LoweringResult<ScheduledPending> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, uint16_t tile_count, FinishedBuilder finished_builder,
    const SchedulingOptions& options);

/// `optimize_pending_schedule` over owned transfers and their own receive configuration.
[[nodiscard]] LoweringResult<OwnedPendingSchedule> optimize_owned_pending(
    const Topology& topology, std::vector<PendingTransfer> transfers, uint16_t tile_count,
    FinishedBuilder finished_builder, const SchedulingOptions& options);

/// Finishes the best schedule's programs (unless already finished) into the
/// phase result, keeping the schedule's placements and strategy beside it.
/// `transfers` are the ones the schedule placed.
[[nodiscard]] LoweringResult<ScheduledPhase> finish_exchange_run(
    uint16_t tile_count, ExchangePhaseId phase, std::span<const PendingTransfer> transfers,
    std::vector<uint32_t> incoming_bases, ScheduledPending scheduled);

}  // namespace vexa
