#include "scheduling/pipeline.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "fabric/c600.h"
#include "scheduling/greedy_scheduler.h"
#include "scheduling/problem.h"
#include "support/event.h"
#include "support/fatal.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

constexpr std::string_view kTarget = "vexa_codegen::exchange";

// A run asked for without a stop source always has a result.
[[nodiscard]] LoweringResult<TrialSchedule> materialize_to_end(
    const ScheduleMaterializer& materialize, EncodingValidation validation) {
  std::optional<LoweringResult<TrialSchedule>> done = materialize(validation, std::stop_token());
  internal_assert(done.has_value(), "a run without a stop source finishes");
  return std::move(*done);
}

// The incremental run started ahead, into `result`. Its programs are encoded
// here too, off the deferred run's path, unless it is no longer wanted; a
// failure is left for the finish.
void run_ahead(const ScheduleMaterializer& materialize, const std::stop_token& stop,
               std::optional<LoweringResult<TrialSchedule>>& result) {
  result = materialize(EncodingValidation::Incremental, stop);
  if (!result || !*result || (*result)->finished) return;
  if (stop.stop_requested()) return;
  TrialSchedule& trial = **result;
  if (ExchangeResult<FinishedPhase> finished = trial.schedule.builder.finish(); finished)
    trial.finished = std::move(*finished);
}

}  // namespace

LoweringResult<TrialSchedule> materialize_with_alignment_retry(
    const ScheduleMaterializer& materialize, size_t transfer_count, AlignmentRetryEvents events,
    RetryStart start) {
  // The incremental run started ahead writes `ahead_result` and nothing else.
  // Declared before the thread, it outlives it: on every return the thread
  // is asked to stop and joined first.
  std::optional<LoweringResult<TrialSchedule>> ahead_result;
  // What the run started ahead threw (running out of memory): rethrown here
  // once the run is wanted, as the run would have thrown on this thread.
  std::exception_ptr ahead_failure;
  std::jthread ahead;
  if (start == RetryStart::SecondCore) {
    try {
      ahead = std::jthread([&](const std::stop_token& stop) {
        try {
          run_ahead(materialize, stop, ahead_result);
        } catch (...) {
          ahead_failure = std::current_exception();
        }
      });
      // Left to the kernel, the new thread often starts queued on this
      // thread's CPU and the two runs share it for much of the deferred run.
      keep_off_caller_cpu(ahead.native_handle());
    } catch (const std::system_error&) {
      // No thread to be had: the retry runs after the deferred run as usual.
    }
  }
  LoweringResult<TrialSchedule> deferred =
      materialize_to_end(materialize, EncodingValidation::Deferred);
  if (deferred || !deferred.error().is_instruction_alignment()) return deferred;
  const bool reported = events == AlignmentRetryEvents::Reported;
  if (reported)
    emit_event(kTarget, EventLevel::Info,
               "retrying exchange schedule with incremental instruction-alignment validation", [&] {
                 return std::vector<EventField>{{"transfers", std::to_string(transfer_count)}};
               });
  const auto started = std::chrono::steady_clock::now();
  LoweringResult<TrialSchedule> retried = [&] {
    if (!ahead.joinable()) return materialize_to_end(materialize, EncodingValidation::Incremental);
    ahead.join();
    if (ahead_failure) std::rethrow_exception(ahead_failure);
    // Never asked to stop, so the run went to its end.
    internal_assert(ahead_result.has_value(), "the retry started ahead finished");
    return std::move(*ahead_result);
  }();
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
    const PhaseInputs& phase, std::span<const size_t> order) {
  return materialize_with_alignment_retry(
      [&](EncodingValidation validation,
          const std::stop_token&) -> std::optional<LoweringResult<TrialSchedule>> {
        return materialize_schedule_order(phase, order, validation);
      },
      phase.problem.transfers.size(), AlignmentRetryEvents::Quiet, RetryStart::Sequential);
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
                                                       const ExchangeScheduleProblem& problem,
                                                       const SchedulingOptions& options) {
  LoweringResult<Topology> topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  LoweringResult<std::vector<PendingTransfer>> transfers =
      pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(transfers.error());
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(*transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());
  LoweringResult<ScheduledPending> scheduled = optimize_pending_schedule(
      *topology, *transfers, *receive, tile_count, FinishedBuilder::Released, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return finish_exchange_run(tile_count, problem.phase, *transfers,
                             std::move(receive->incoming_bases), std::move(*scheduled));
}

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const SchedulingOptions& options) {
  LoweringResult<ScheduledPhase> scheduled = schedule_exchange_phase(tile_count, problem, options);
  if (!scheduled) return std::unexpected(scheduled.error());
  return std::move(scheduled->result);
}

std::optional<LoweringResult<TrialSchedule>> greedy_trial_schedule(const PhaseInputs& phase,
                                                                   EncodingValidation validation,
                                                                   const std::stop_token& stop) {
  std::optional<LoweringResult<MaterializedSchedule>> run =
      greedy_schedule_until(phase, validation, stop);
  if (!run) return std::nullopt;
  LoweringResult<MaterializedSchedule>& greedy = *run;
  if (!greedy) return std::unexpected(std::move(greedy.error()));
  // Offsets chosen with alignment checked need no trial encoding.
  if (validation == EncodingValidation::Incremental)
    return TrialSchedule{std::move(*greedy), std::nullopt, validation};
  ExchangeResult<FinishedPhase> finished = greedy->builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
  return TrialSchedule{std::move(*greedy), std::move(*finished), validation};
}

LoweringResult<ScheduledPending> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, uint16_t tile_count, FinishedBuilder finished_builder,
    const SchedulingOptions& options) {
  const SchedulingProblem problem(transfers, tile_count);
  // Built before the runs start: the retry's run ahead reads it too.
  const TransferRowTable rows = TransferRowTable::build(topology, transfers, receive);
  const PhaseInputs phase{topology, problem, receive, &rows};
  LoweringResult<TrialSchedule> greedy = materialize_with_alignment_retry(
      [&](EncodingValidation validation, const std::stop_token& stop) {
        return greedy_trial_schedule(phase, validation, stop);
      },
      transfers.size(), AlignmentRetryEvents::Reported, retry_start(transfers, options));
  if (!greedy) return std::unexpected(greedy.error());
  return improve_pending_schedule(phase, std::move(*greedy), finished_builder);
}

LoweringResult<OwnedPendingSchedule> optimize_owned_pending(const Topology& topology,
                                                            std::vector<PendingTransfer> transfers,
                                                            uint16_t tile_count,
                                                            FinishedBuilder finished_builder,
                                                            const SchedulingOptions& options) {
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(receive.error());
  LoweringResult<ScheduledPending> scheduled = optimize_pending_schedule(
      topology, transfers, *receive, tile_count, finished_builder, options);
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
