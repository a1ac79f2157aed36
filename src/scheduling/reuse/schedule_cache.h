#pragma once
// Per-phase recipes of the last full optimization (the width of every transfer
// and the final order), replayed when the same phase comes again with the same
// shape. A replay is accepted only when the regenerated programs, with their
// addresses cleared, equal the recorded ones word for word.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/topology.h"
#include "result/physical_exchange_phase.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// The decisions of one full optimization of a phase. Immutable once stored.
struct ScheduleRecipe {
  /// Shape fingerprint of the ordinary transfers it was made from.
  uint64_t fingerprint = 0;
  /// Per transfer, the width it was scheduled with.
  std::vector<ExchangeItemWidth> widths;
  /// The final transfer order.
  std::vector<size_t> order;
  /// Per tile, the program with its addresses cleared.
  std::vector<std::vector<uint32_t>> rows;
};

/// SipHash-1-3 over the tile count and every transfer's source, word count,
/// list lengths and destination tiles; addresses do not enter it.
[[nodiscard]] uint64_t shape_fingerprint(uint16_t tile_count,
                                         std::span<const PendingTransfer> transfers);

/// Every tile's finished program (the lone Return for a tile without one) with
/// its addresses cleared.
[[nodiscard]] std::vector<std::vector<uint32_t>> normalized_rows(const FinishedPhase& finished);

/// Recipes by phase.
class ExchangeScheduleCache {
 public:
  /// Schedules `problem` with width selection (`select`), replaying its
  /// recipe when it applies; returns the problem as scheduled and the
  /// finished phase.
  [[nodiscard]] LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> schedule_phase(
      uint16_t tile_count, const ExchangeScheduleProblem& problem,
      const SchedulingOptions& options);

  /// `schedule_phase` with the phase's result record alone.
  [[nodiscard]] LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>
  schedule_problem(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                   const SchedulingOptions& options);

  /// Replays the recipe of `prepared`'s phase when it applies, else
  /// schedules `prepared` in full (`PreparedPhase::schedule_phase`) under
  /// `options` and stores a fresh recipe. `prepared` is prepared with
  /// `TransferWidths::Chosen`.
  [[nodiscard]] LoweringResult<PhaseSchedule> select(const PreparedPhase& prepared,
                                                     const SchedulingOptions& options,
                                                     FinishedBuilder finished_builder);

  /// Removes every recipe.
  void clear() { recipes_.clear(); }

  /// The recipe of `phase`, or null.
  [[nodiscard]] std::shared_ptr<const ScheduleRecipe> recipe(ExchangePhaseId phase) const;

 private:
  /// The replay of the stored recipe of the phase `phase` over `transfers`
  /// (whose shape fingerprint is `fingerprint`), when one applies.
  [[nodiscard]] std::optional<PhaseSchedule> replay_stored(
      uint64_t fingerprint, const std::shared_ptr<const Topology>& topology, uint16_t tile_count,
      ExchangePhaseId phase, std::span<const PendingTransfer> transfers) const;
  /// `prepared` scheduled in full, its recipe stored under `fingerprint`.
  [[nodiscard]] LoweringResult<PhaseSchedule> optimize(const PreparedPhase& prepared,
                                                       uint64_t fingerprint,
                                                       const SchedulingOptions& options,
                                                       FinishedBuilder finished_builder);

  std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes_;
};

}  // namespace vexa
