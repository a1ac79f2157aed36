/*
 * Schedules a phase by replaying its stored decisions when its shape is unchanged, and by a full
 * optimization otherwise. The shape is hashed first; a matching recipe has its widths and order
 * applied to the current transfers, and the regenerated programs must equal the recorded rows once
 * addresses are cleared. A replay that fails at any step falls through to the full run, which
 * replaces the recipe. The recipe map is written only after that run has succeeded, so an error
 * leaves the earlier recipe in place.
 */
#include "scheduling/reuse/schedule_cache.h"

#include <algorithm>
#include <optional>
#include <string>

#include "exchange/row_operations.h"
#include "scheduling/width_selection.h"
#include "support/event.h"
#include "support/siphash.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr std::string_view kTarget = "vexa_codegen::exchange::reuse";

// Debug level, because the failure does not reach the caller: a full optimization follows.
void log_reoptimization(ExchangePhaseId phase, const ExchangeLoweringError& error) {
  emit_event(kTarget, EventLevel::Debug, "exchange choices require reoptimization after placement",
             [&] {
               return std::vector<EventField>{{"phase", std::to_string(phase)},
                                              {"error", error.to_string()}};
             });
}

// Replays `recipe` over `transfers`; nothing when any obstacle or error calls
// for a full optimization (errors are logged, obstacles are not).
[[nodiscard]] std::optional<PhaseSchedule> replay(const ScheduleRecipe& recipe,
                                                  const std::shared_ptr<const Topology>& topology,
                                                  uint16_t tile_count, ExchangePhaseId phase,
                                                  std::span<const PendingTransfer> transfers) {
  LoweringResult<std::vector<std::optional<PendingTransfer>>> alternatives =
      paired_transfer_alternatives(transfers, *topology, tile_count);
  if (!alternatives) {
    log_reoptimization(phase, alternatives.error());
    return std::nullopt;
  }
  // Transfer `i` keeps position `i`, since the indices in `recipe.order` refer to these positions.
  std::vector<PendingTransfer> rebuilt;
  rebuilt.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (recipe.widths[i] != ExchangeItemWidth::Paired64) {
      rebuilt.push_back(transfers[i]);
      continue;
    }
    // The recipe wants this transfer paired but it has no paired form at its present addresses, so
    // the recorded order and rows no longer apply.
    if (!(*alternatives)[i]) return std::nullopt;
    rebuilt.push_back(std::move(*(*alternatives)[i]));
  }
  // The widths were settled in the loop above, hence `AsGiven`. The phase lives on the heap
  // because the returned schedule takes ownership of it.
  auto prepared = std::make_unique<const PreparedPhase>(
      PhaseTransfers{topology, tile_count, phase, std::move(rebuilt), TransferWidths::AsGiven});
  LoweringResult<ScheduledPending> replayed =
      prepared->schedule_order(recipe.order, ScheduleStrategy::Reused);
  if (!replayed) {
    log_reoptimization(phase, replayed.error());
    return std::nullopt;
  }
  // Programs must be finished before their rows are compared: `normalized_rows` reads `finished`.
  if (ExchangeResult<void> finished = finish_programs(*replayed); !finished) {
    log_reoptimization(phase, ExchangeLoweringError(finished.error()));
    return std::nullopt;
  }
  // The same order can yield other instructions when new addresses change the timing, so any
  // differing row rejects the replay, without an event.
  if (normalized_rows(*replayed->finished) != recipe.rows) return std::nullopt;
  emit_event(kTarget, EventLevel::Info,
             "reused exchange optimization after validating relocated rows", [&] {
               return std::vector<EventField>{{"phase", std::to_string(phase)}};
             });
  // Taken before the move: braced initializers are evaluated left to right, so `prepared.get()`
  // after the first one would give null. The object itself does not move.
  const PreparedPhase* placed = prepared.get();
  return PhaseSchedule{std::move(prepared), placed, std::move(*replayed)};
}

}  // namespace

// Each list's length is hashed ahead of the per-transfer tiles, so tiles cannot shift from one
// transfer to the next and leave the byte stream the same. A transfer with one destination adds 2
// + 4 + 8 + 8 + 2 = 24 bytes. Changing a field or its order changes every fingerprint.
uint64_t shape_fingerprint(uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  SipHasher13 hasher;
  hasher.write_u16(tile_count);
  hasher.write_u64(transfers.size());
  for (const PendingTransfer& t : transfers) {
    hasher.write_u16(t.source);
    hasher.write_u32(t.words);
    hasher.write_u64(t.source_addresses.size());
    hasher.write_u64(t.destinations.size());
    for (const PendingDestination& d : t.destinations) hasher.write_u16(d.tile);
  }
  return hasher.finish();
}

std::vector<std::vector<uint32_t>> normalized_rows(const FinishedPhase& finished) {
  std::vector<std::vector<uint32_t>> rows;
  rows.reserve(finished.programs.size());
  for (const std::optional<std::vector<uint32_t>>& program : finished.programs) {
    // A tile without a program still gets a row, so row `i` belongs to tile `i`; its lone return
    // passes through the same normalization as the others.
    if (!program) {
      const uint32_t lone_return[] = {kReturnWord};
      rows.push_back(normalized_exchange_address_words(lone_return));
      continue;
    }
    rows.push_back(normalized_exchange_address_words(*program));
  }
  return rows;
}

// Returns shared ownership, so a recipe in a caller's hands outlives its replacement or `clear`.
std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::recipe(ExchangePhaseId phase) const {
  const auto it = recipes_.find(phase);
  return it == recipes_.end() ? nullptr : it->second;
}

std::optional<PhaseSchedule> ExchangeScheduleCache::replay_stored(
    uint64_t fingerprint, const std::shared_ptr<const Topology>& topology, uint16_t tile_count,
    ExchangePhaseId phase, std::span<const PendingTransfer> transfers) const {
  const std::shared_ptr<const ScheduleRecipe> stored = recipe(phase);
  // The length is checked beside the hash because `replay` indexes `widths` by transfer, and equal
  // hashes alone do not prove equal lengths.
  if (!stored || stored->fingerprint != fingerprint || stored->widths.size() != transfers.size())
    return std::nullopt;
  return replay(*stored, topology, tile_count, phase, transfers);
}

LoweringResult<PhaseSchedule> ExchangeScheduleCache::optimize(const PreparedPhase& prepared,
                                                              uint64_t fingerprint,
                                                              const SchedulingOptions& options,
                                                              FinishedBuilder finished_builder) {
  LoweringResult<PhaseSchedule> optimized = prepared.schedule_phase(options, finished_builder);
  if (!optimized) return std::unexpected(optimized.error());
  auto fresh = std::make_shared<ScheduleRecipe>();
  fresh->fingerprint = fingerprint;
  // Read from the phase as scheduled, not from `prepared`, whose transfers do not show the widths
  // the optimization chose.
  const std::span<const PendingTransfer> scheduled = optimized->phase().transfers;
  fresh->widths.reserve(scheduled.size());
  for (const PendingTransfer& t : scheduled) fresh->widths.push_back(t.width);
  fresh->order = optimized->scheduled.schedule.order;
  // Comes before the store, so programs that cannot be finished leave no recipe behind.
  VEXA_TRY_VOID(finish_programs(optimized->scheduled));
  fresh->rows = normalized_rows(*optimized->scheduled.finished);
  // Replaces the map's pointer and leaves the old recipe untouched for whoever still holds it.
  recipes_[prepared.phase] = std::move(fresh);
  return optimized;
}

LoweringResult<PhaseSchedule> ExchangeScheduleCache::select(const PreparedPhase& prepared,
                                                            const SchedulingOptions& options,
                                                            FinishedBuilder finished_builder) {
  const uint64_t fingerprint = shape_fingerprint(prepared.tile_count, prepared.transfers);
  if (std::optional<PhaseSchedule> replayed =
          replay_stored(fingerprint, prepared.shared_topology, prepared.tile_count, prepared.phase,
                        prepared.transfers))
    return std::move(*replayed);
  return optimize(prepared, fingerprint, options, finished_builder);
}

LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>>
ExchangeScheduleCache::schedule_phase(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                      const SchedulingOptions& options) {
  VEXA_TRY(PhaseTransfers given, phase_transfers(tile_count, problem, TransferWidths::Chosen));
  const auto finish = [&](PhaseSchedule schedule)
      -> LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> {
    // Must precede `finish`, which consumes the schedule together with the transfers read here.
    ExchangeScheduleProblem scheduled_problem =
        problem_from_pending(problem.phase, schedule.phase().transfers);
    LoweringResult<ScheduledPhase> result = std::move(schedule).finish();
    if (!result) return std::unexpected(result.error());
    return std::pair{std::move(scheduled_problem), std::move(*result)};
  };
  // A replay needs none of what preparing the ordinary transfers derives.
  const uint64_t fingerprint = shape_fingerprint(tile_count, given.transfers);
  if (std::optional<PhaseSchedule> replayed =
          replay_stored(fingerprint, given.topology, tile_count, problem.phase, given.transfers))
    return finish(std::move(*replayed));
  // `given` is moved from only now, after the replay that reads it has been declined.
  const PreparedPhase prepared(std::move(given));
  LoweringResult<PhaseSchedule> optimized =
      optimize(prepared, fingerprint, options, FinishedBuilder::Released);
  if (!optimized) return std::unexpected(optimized.error());
  return finish(std::move(*optimized));
}

// Runs `schedule_phase` and keeps the problem and the result record, dropping the strategy and
// placements.
LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>
ExchangeScheduleCache::schedule_problem(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                        const SchedulingOptions& options) {
  LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> scheduled =
      schedule_phase(tile_count, problem, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::pair{std::move(scheduled->first), std::move(scheduled->second.result)};
}

}  // namespace vexa
