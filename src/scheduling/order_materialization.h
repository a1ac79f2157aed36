#pragma once
// Turns an explicit transfer order into a schedule: every transfer appended
// exactly in the given order at its earliest safe offset after its
// predecessors, then a trial encoding of every tile program, which is kept so
// that the schedule is never encoded twice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "exchange/phase_program_builder.h"
#include "exchange/topology.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"
#include "scheduling/transfer_row_table.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// A schedule and, once they were encoded, its finished programs.
struct TrialSchedule {
  MaterializedSchedule schedule;
  /// The trial encoding of `schedule`'s programs; none when nothing encoded
  /// them yet.
  std::optional<FinishedPhase> finished;
  /// How `schedule`'s offsets were chosen: `Incremental` once its programs
  /// had broken the instruction-alignment rule without the check.
  EncodingValidation validation = EncodingValidation::Deferred;
};

/// Materializes `order`; fails with `Overflow` for a wrong length and with the
/// invariant "exchange order is not a topological permutation" at the first
/// entry that is out of range, repeated or ahead of a predecessor. The trial
/// encoding's failure (e.g. instruction alignment) is returned as well; on
/// success the builder stays usable and the trial encoding comes with it.
[[nodiscard]] LoweringResult<TrialSchedule> materialize_schedule_order(
    const PhaseInputs& phase, std::span<const size_t> order, EncodingValidation validation);

/// What a failing candidate of `materialize_shorter_order` tells its caller.
enum class CandidateFailure : uint8_t {
  /// The error of the whole materialization and its trial encoding, for a
  /// caller that decides by its kind.
  Exact,
  /// The first failure certain: once a tile's program is complete (no later
  /// transfer of the order changes it), a program that cannot be encoded ends
  /// the run with that tile's error, since the trial encoding would fail on it
  /// too. For a caller to whom every failure is the same.
  FirstCertain,
};

/// `materialize_schedule_order` for a candidate that matters only when its
/// horizon is below `horizon_to_beat`: none as soon as the horizon reached so
/// far is not, before any further placement or the trial encoding. Horizons
/// only grow while transfers are appended, so a candidate given up here could
/// never have been shorter; one that can is materialized and encoded in full,
/// failures included, exactly as `materialize_schedule_order` does (with
/// `FirstCertain`, it fails as soon as its failure is certain, with an error
/// that may be another tile's than the trial encoding's).
[[nodiscard]] LoweringResult<std::optional<TrialSchedule>> materialize_shorter_order(
    const PhaseInputs& phase, std::span<const size_t> order, EncodingValidation validation,
    uint32_t horizon_to_beat, CandidateFailure failure);

}  // namespace vexa
