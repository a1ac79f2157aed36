#pragma once
// Tries to shorten a phase's greedy schedule by proposing whole transfer
// orders (matching waves once, then repeated critical-neighbourhood repair)
// and keeping a proposal only when its horizon is strictly shorter.

#include <cstdint>
#include <optional>

#include "exchange/topology.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/order_materialization.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/schedule_strategy.h"
#include "scheduling/transfer_row_table.h"

namespace vexa {

/// The best schedule found for a phase and how it was found.
struct ScheduledPending {
  MaterializedSchedule schedule;
  /// What produced `schedule`.
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
  uint64_t neighborhood_improvements = 0;
  /// Horizon of the schedule the search started from.
  uint32_t initial_horizon = 0;
  uint32_t endpoint_lower_bound = 0;
  /// The finished programs of `schedule`, once they have been encoded; kept
  /// so that the same schedule is never finished twice.
  std::optional<FinishedPhase> finished;
};

/// What becomes of the code generator's tile lists of the best schedule once
/// its programs are finished.
enum class FinishedBuilder : uint8_t {
  /// Kept, for callers that read the final schedule's tiles (the explorer).
  Kept,
  /// Released (`PhaseProgramBuilder::release_tiles`) as soon as the best
  /// schedule's programs are finished, so that the search holds the best
  /// schedule at its programs, activities and placements while it builds the
  /// next candidate. A greedy schedule without a trial encoding is finished
  /// first; should that fail, it keeps its tiles and fails as before.
  Released,
};

/// What the improvement search found from a schedule.
struct ImprovementOutcome {
  /// The shortest candidate kept, with its trial encoding; none when no
  /// candidate was strictly shorter than the schedule searched from.
  std::optional<TrialSchedule> best;
  /// What produced `best`.
  ScheduleStrategy strategy = ScheduleStrategy::FullDuplex;
  uint64_t neighborhood_improvements = 0;
};

/// The candidates of `improve_pending_schedule` from `greedy`, whose offsets
/// were chosen under `greedy_validation`. Reads `greedy`'s order, placements
/// and horizon only, never its programs, so it may run while another thread
/// encodes them. A kept candidate is released as `finished_builder` says.
[[nodiscard]] ImprovementOutcome search_improvements(const PhaseInputs& phase,
                                                     const MaterializedSchedule& greedy,
                                                     EncodingValidation greedy_validation,
                                                     FinishedBuilder finished_builder);

/// The result of `improve_pending_schedule` from `greedy` and what
/// `search_improvements` found from its schedule: `greedy` itself when no
/// candidate was kept (released as `finished_builder` says).
[[nodiscard]] ScheduledPending apply_improvements(const PhaseInputs& phase, TrialSchedule greedy,
                                                  ImprovementOutcome outcome,
                                                  FinishedBuilder finished_builder);

/// Runs the improvement search from `greedy` (with its trial encoding when it
/// has one); never fails. Candidates that cannot be shorter are given up as
/// soon as that shows, and so are candidates certain to fail their trial
/// encoding when `greedy` needed the alignment retry; a kept candidate keeps
/// its trial encoding.
[[nodiscard]] ScheduledPending improve_pending_schedule(const PhaseInputs& phase,
                                                        TrialSchedule greedy,
                                                        FinishedBuilder finished_builder);

}  // namespace vexa
