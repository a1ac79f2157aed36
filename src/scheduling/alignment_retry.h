#pragma once
// The alignment retry of a phase's runs: a schedule built with the cheap
// deferred check of the instruction-alignment rule, and once more with the
// incremental check when its programs break the rule. Internal to the
// scheduler: callers schedule through `PreparedPhase`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "exchange/phase_program_builder.h"
#include "scheduling/improvement_search.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/order_materialization.h"
#include "scheduling/retry_start.h"
#include "snapshot/lowering_error.h"

namespace vexa {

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

/// Work on a retried schedule while its programs are encoded on another
/// thread, and what becomes of its tiles once they are.
struct BesideEncoding {
  /// Reads the schedule's order, placements and horizon, never its programs
  /// or tiles; the schedule's offsets were chosen under `Incremental`.
  std::function<void(const MaterializedSchedule&)> work;
  /// With `Released`, the tiles are released as soon as the programs are
  /// encoded, while `work` goes on.
  FinishedBuilder finished_builder = FinishedBuilder::Kept;
};

/// `materialize(Deferred)`, and once more `materialize(Incremental)` when that fails with
/// the instruction-alignment error: the cheap deferred check first, the slower
/// incremental one only for a schedule that cannot be encoded. Any other
/// failure is returned as it is. With `SecondCore` the incremental run starts
/// at once on its own thread, kept off the caller's CPU, which also finishes
/// its programs when they encode, and is stopped when the deferred one does
/// not fail on alignment; the schedule is the same. When that run's schedule
/// is the result and its programs are still being encoded, `beside.work`
/// (unless empty) is called with it on the calling thread meanwhile; it is
/// called at most once and never otherwise. With `Reported`, the retry is announced and
/// its time and outcome logged, naming `transfer_count`.
[[nodiscard]] LoweringResult<TrialSchedule> materialize_with_alignment_retry(
    const ScheduleMaterializer& materialize, size_t transfer_count, AlignmentRetryEvents events,
    RetryStart start, const BesideEncoding& beside = {});

/// The greedy schedule as the alignment retry asks for it: under `Deferred`
/// with its trial encoding (failing when that fails), under `Incremental`
/// without one. Nothing once `stop` is requested.
[[nodiscard]] std::optional<LoweringResult<TrialSchedule>> greedy_trial_schedule(
    const PhaseInputs& phase, EncodingValidation validation, const std::stop_token& stop);

}  // namespace vexa
