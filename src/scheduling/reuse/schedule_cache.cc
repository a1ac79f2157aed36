#include "scheduling/reuse/schedule_cache.h"

#include <algorithm>
#include <optional>
#include <string>

#include "exchange/row_operations.h"
#include "scheduling/lower_bound.h"
#include "scheduling/order_materialization.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "scheduling/width_selection.h"
#include "support/event.h"
#include "support/siphash.h"

namespace vexa {
namespace {

constexpr std::string_view kTarget = "vexa_codegen::exchange::reuse";

void log_reoptimization(ExchangePhaseId phase, const ExchangeLoweringError& error) {
  emit_event(kTarget, EventLevel::Debug, "exchange choices require reoptimization after placement",
             [&] {
               return std::vector<EventField>{{"phase", std::to_string(phase)},
                                              {"error", error.to_string()}};
             });
}

// Replays `recipe`; nothing when any obstacle or error calls for a full
// optimization (errors are logged, obstacles are not).
[[nodiscard]] std::optional<OwnedPendingSchedule> replay(const ScheduleRecipe& recipe,
                                                         ExchangePhaseId phase,
                                                         const Topology& topology,
                                                         std::span<const PendingTransfer> transfers,
                                                         uint16_t tile_count) {
  LoweringResult<std::vector<std::optional<PendingTransfer>>> alternatives =
      paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) {
    log_reoptimization(phase, alternatives.error());
    return std::nullopt;
  }
  std::vector<PendingTransfer> rebuilt;
  rebuilt.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (recipe.widths[i] != ExchangeItemWidth::Paired64) {
      rebuilt.push_back(transfers[i]);
      continue;
    }
    if (!(*alternatives)[i]) return std::nullopt;
    rebuilt.push_back(std::move(*(*alternatives)[i]));
  }
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(rebuilt, tile_count);
  if (!receive) {
    log_reoptimization(phase, receive.error());
    return std::nullopt;
  }

  std::optional<ScheduledPending> scheduled;
  {
    const SchedulingProblem problem(rebuilt, tile_count);
    LoweringResult<TrialSchedule> schedule =
        materialize_order_with_alignment_retry({topology, problem, *receive}, recipe.order);
    if (!schedule) {
      log_reoptimization(phase, schedule.error());
      return std::nullopt;
    }
    const uint32_t horizon = schedule->schedule.horizon;
    ScheduledPending replayed{std::move(schedule->schedule),
                              ScheduleStrategy::Reused,
                              0,
                              horizon,
                              endpoint_work_lower_bound(rebuilt, tile_count),
                              std::move(schedule->finished)};
    if (ExchangeResult<void> finished = finish_programs(replayed); !finished) {
      log_reoptimization(phase, ExchangeLoweringError(finished.error()));
      return std::nullopt;
    }
    if (normalized_rows(*replayed.finished) != recipe.rows) return std::nullopt;
    scheduled.emplace(std::move(replayed));
  }
  emit_event(kTarget, EventLevel::Info,
             "reused exchange optimization after validating relocated rows", [&] {
               return std::vector<EventField>{{"phase", std::to_string(phase)}};
             });
  return OwnedPendingSchedule{std::move(rebuilt), std::move(*receive), std::move(*scheduled)};
}

}  // namespace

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
    if (!program) {
      const uint32_t lone_return[] = {kReturnWord};
      rows.push_back(normalized_exchange_address_words(lone_return));
      continue;
    }
    rows.push_back(normalized_exchange_address_words(*program));
  }
  return rows;
}

std::shared_ptr<const ScheduleRecipe> ExchangeScheduleCache::recipe(ExchangePhaseId phase) const {
  const auto it = recipes_.find(phase);
  return it == recipes_.end() ? nullptr : it->second;
}

LoweringResult<OwnedPendingSchedule> ExchangeScheduleCache::select(
    ExchangePhaseId phase, const Topology& topology, std::vector<PendingTransfer> transfers,
    uint16_t tile_count, FinishedBuilder finished_builder, const SchedulingOptions& options) {
  const uint64_t fingerprint = shape_fingerprint(tile_count, transfers);
  const std::shared_ptr<const ScheduleRecipe> stored = recipe(phase);
  if (stored && stored->fingerprint == fingerprint && stored->widths.size() == transfers.size()) {
    std::optional<OwnedPendingSchedule> replayed =
        replay(*stored, phase, topology, transfers, tile_count);
    if (replayed) return std::move(*replayed);
  }

  LoweringResult<OwnedPendingSchedule> optimized = select_transfer_widths(
      phase, topology, std::move(transfers), tile_count, finished_builder, options);
  if (!optimized) return std::unexpected(optimized.error());
  auto fresh = std::make_shared<ScheduleRecipe>();
  fresh->fingerprint = fingerprint;
  fresh->widths.reserve(optimized->transfers.size());
  for (const PendingTransfer& t : optimized->transfers) fresh->widths.push_back(t.width);
  fresh->order = optimized->scheduled.schedule.order;
  if (ExchangeResult<void> finished = finish_programs(optimized->scheduled); !finished)
    return std::unexpected(ExchangeLoweringError(finished.error()));
  fresh->rows = normalized_rows(*optimized->scheduled.finished);
  recipes_[phase] = std::move(fresh);
  return optimized;
}

LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>>
ExchangeScheduleCache::schedule_phase(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                      const SchedulingOptions& options) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  if (std::any_of(transfers->begin(), transfers->end(),
                  [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }))
    return invalid_snapshot("width selection requires an ordinary-transfer capture");

  LoweringResult<OwnedPendingSchedule> selected =
      select(problem.phase, *topology, std::move(*transfers), tile_count, FinishedBuilder::Released,
             options);
  if (!selected) return std::unexpected(selected.error());

  ExchangeScheduleProblem scheduled_problem =
      problem_from_pending(problem.phase, selected->transfers);
  LoweringResult<ScheduledPhase> result = finish_exchange_run(
      tile_count, problem.phase, selected->transfers, std::move(selected->receive.incoming_bases),
      std::move(selected->scheduled));
  if (!result) return std::unexpected(result.error());
  return std::pair{std::move(scheduled_problem), std::move(*result)};
}

LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>
ExchangeScheduleCache::schedule_problem(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                        const SchedulingOptions& options) {
  LoweringResult<std::pair<ExchangeScheduleProblem, ScheduledPhase>> scheduled =
      schedule_phase(tile_count, problem, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::pair{std::move(scheduled->first), std::move(scheduled->second.result)};
}

}  // namespace vexa
