#include "scheduling/pipeline.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fabric/c600.h"
#include "scheduling/greedy_scheduler.h"
#include "scheduling/problem.h"
#include "support/event.h"

namespace vexa {
namespace {

constexpr std::string_view kTarget = "vexa_codegen::exchange";

}  // namespace

LoweringResult<TrialSchedule> materialize_with_alignment_retry(
    const ScheduleMaterializer& materialize, size_t transfer_count, AlignmentRetryEvents events) {
  LoweringResult<TrialSchedule> deferred = materialize(EncodingValidation::Deferred);
  if (deferred || !deferred.error().is_instruction_alignment()) return deferred;
  const bool reported = events == AlignmentRetryEvents::Reported;
  if (reported)
    emit_event(kTarget, EventLevel::Info,
               "retrying exchange schedule with incremental instruction-alignment validation", [&] {
                 return std::vector<EventField>{{"transfers", std::to_string(transfer_count)}};
               });
  const auto started = std::chrono::steady_clock::now();
  LoweringResult<TrialSchedule> retried = materialize(EncodingValidation::Incremental);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (reported)
    emit_event(
        kTarget, EventLevel::Info, "finished incremental instruction-alignment validation", [&] {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
          return std::vector<EventField>{{"transfers", std::to_string(transfer_count)},
                                         {"elapsed_ms", std::to_string(ms)},
                                         {"success", retried ? "true" : "false"}};
        });
  return retried;
}

LoweringResult<TrialSchedule> materialize_order_with_alignment_retry(
    const Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const size_t> order) {
  return materialize_with_alignment_retry(
      [&](EncodingValidation validation) {
        return materialize_schedule_order(topology, problem, receive.incoming_bases,
                                          receive.incoming_counts, order, validation);
      },
      problem.transfers.size(), AlignmentRetryEvents::Quiet);
}

ExchangeResult<void> finish_programs(ScheduledPending& scheduled) {
  if (scheduled.finished) return {};
  ExchangeResult<FinishedPhase> finished = scheduled.schedule.builder.finish();
  if (!finished) return std::unexpected(finished.error());
  scheduled.finished = std::move(*finished);
  return {};
}

LoweringResult<Topology> phase_topology(uint16_t tile_count) {
  const std::span<const uint16_t> c600 = c600_layout();
  if (tile_count == 0 || tile_count > c600.size())
    return invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count));
  ExchangeResult<Topology> topology =
      Topology::create(std::vector<uint16_t>(c600.begin(), c600.begin() + tile_count));
  if (!topology) return std::unexpected(topology.error());
  return std::move(*topology);
}

LoweringResult<ScheduledPhase> schedule_exchange_phase(uint16_t tile_count,
                                                       const ExchangeScheduleProblem& problem) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(*transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());
  LoweringResult<ScheduledPending> scheduled = optimize_pending_schedule(
      *topology, *transfers, *receive, tile_count, FinishedBuilder::Released);
  if (!scheduled) return std::unexpected(scheduled.error());
  return finish_exchange_run(tile_count, problem.phase, *transfers,
                             std::move(receive->incoming_bases), std::move(*scheduled));
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  LoweringResult<ScheduledPhase> scheduled = schedule_exchange_phase(tile_count, problem);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::move(scheduled->result);
}

LoweringResult<ScheduledPending> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, uint16_t tile_count, FinishedBuilder finished_builder) {
  const SchedulingProblem problem(transfers, tile_count);
  const auto greedy_schedule = [&](EncodingValidation validation) -> LoweringResult<TrialSchedule> {
    LoweringResult<MaterializedSchedule> greedy = materialize_greedy_schedule_impl(
        topology, problem, receive.incoming_bases, receive.incoming_counts, validation);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    // Offsets chosen with alignment checked need no trial encoding.
    if (validation == EncodingValidation::Incremental)
      return TrialSchedule{std::move(*greedy), std::nullopt};
    ExchangeResult<FinishedPhase> finished = greedy->builder.finish();
    if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
    return TrialSchedule{std::move(*greedy), std::move(*finished)};
  };
  LoweringResult<TrialSchedule> greedy = materialize_with_alignment_retry(
      greedy_schedule, transfers.size(), AlignmentRetryEvents::Reported);
  if (!greedy) return std::unexpected(greedy.error());
  return improve_pending_schedule(topology, problem, receive, std::move(*greedy), finished_builder);
}

LoweringResult<OwnedPendingSchedule> optimize_owned_pending(const Topology& topology,
                                                            std::vector<PendingTransfer> transfers,
                                                            uint16_t tile_count,
                                                            FinishedBuilder finished_builder) {
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());
  LoweringResult<ScheduledPending> scheduled =
      optimize_pending_schedule(topology, transfers, *receive, tile_count, finished_builder);
  if (!scheduled) return std::unexpected(scheduled.error());
  return OwnedPendingSchedule{std::move(transfers), std::move(*receive), std::move(*scheduled)};
}

LoweringResult<ScheduledPhase> finish_exchange_run(uint16_t tile_count, ExchangePhaseId phase,
                                                   std::span<const PendingTransfer> transfers,
                                                   std::vector<uint32_t> incoming_bases,
                                                   ScheduledPending scheduled) {
  if (ExchangeResult<void> done = finish_programs(scheduled); !done)
    return std::unexpected(ExchangeLoweringError(done.error()));
  MaterializedSchedule& schedule = scheduled.schedule;
  FinishedPhase& finished = *scheduled.finished;
  if (finished.horizon != schedule.horizon)
    return invariant_error(fmt::format("phase {} row horizon {} differs from scheduled horizon {}",
                                       phase, finished.horizon, schedule.horizon));
  ScheduledPhase scheduled_phase;
  scheduled_phase.placements = std::move(schedule.placements);
  scheduled_phase.strategy = scheduled.strategy;
  PhysicalExchangePhase& result = scheduled_phase.result;
  result.phase = phase;
  result.active.resize(tile_count);
  result.programs.resize(tile_count);
  for (size_t tile = 0; tile < tile_count; ++tile) {
    std::optional<std::vector<uint32_t>>& program = finished.programs[tile];
    result.active[tile] = program.has_value();
    result.programs[tile] = program ? std::move(*program) : std::vector<uint32_t>{kReturnWord};
  }
  result.incoming_bases = std::move(incoming_bases);
  result.tile_horizons = std::move(finished.tile_horizons);
  result.activities = schedule.activities(transfers);
  result.repeat_patches.resize(tile_count);
  result.horizon = schedule.horizon;
  result.initial_horizon = scheduled.initial_horizon;
  result.endpoint_lower_bound = scheduled.endpoint_lower_bound;
  result.neighborhood_improvements = scheduled.neighborhood_improvements;
  result.reused = scheduled.strategy == ScheduleStrategy::Reused;
  return scheduled_phase;
}

}  // namespace vexa
