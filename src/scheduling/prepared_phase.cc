/*
 * Turns a checked problem into a phase that can be scheduled, and a schedule into per-tile
 * programs. Preparing validates the tile count and the transfers, then derives the receive
 * configuration, the dependency model and the row table, with the rows on a second thread when the
 * options allow it. Scheduling runs a greedy trial with the alignment retry and then a search for
 * improvements, or leaves the phase to the width selection. Finishing encodes whatever is not
 * encoded yet and accepts the result only if the encoded horizon equals the scheduled one.
 */
#include "scheduling/prepared_phase.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fabric/c600.h"
#include "scheduling/alignment_retry.h"
#include "scheduling/lower_bound.h"
#include "scheduling/retry_start.h"
#include "scheduling/width_selection.h"
#include "support/fatal.h"
#include "support/try.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

// Every destination of checked transfers is below the tile count, the one
// thing the configuration refuses.
[[nodiscard]] ReceiveConfiguration checked_receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  LoweringResult<ReceiveConfiguration> receive = receive_configuration(transfers, tile_count);
  internal_assert(receive.has_value(), "checked transfers have a receive configuration");
  return std::move(*receive);
}

}  // namespace

// Takes the first `tile_count` entries of the C600 layout, so logical tile 0 is the first entry.
// Counts from 1 to the layout size are accepted, and the check has to come before the range is
// built, as a larger count would run past the end.
LoweringResult<Topology> phase_topology(uint16_t tile_count) {
  const std::span<const uint16_t> c600 = c600_layout();
  if (tile_count == 0 || tile_count > c600.size())
    return invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count));
  VEXA_TRY(Topology topology,
           Topology::create(std::vector<uint16_t>(c600.begin(), c600.begin() + tile_count)));
  return topology;
}

// The order of the checks decides which error a caller sees: tile count, then the transfer rules,
// then the width guard. The pipeline test pins this order.
LoweringResult<PhaseTransfers> phase_transfers(uint16_t tile_count,
                                               const ExchangeScheduleProblem& problem,
                                               TransferWidths widths) {
  VEXA_TRY(Topology topology, phase_topology(tile_count));
  VEXA_TRY(std::vector<PendingTransfer> transfers, pending_from_problem(problem, tile_count));
  // Choosing widths starts from ordinary transfers, so one paired transfer is enough to refuse the
  // phase. With the widths as given, paired transfers pass.
  if (widths == TransferWidths::Chosen &&
      std::any_of(transfers.begin(), transfers.end(),
                  [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; }))
    return invalid_snapshot("width selection requires an ordinary-transfer capture");
  return PhaseTransfers{std::make_shared<const Topology>(std::move(topology)), tile_count,
                        problem.phase, std::move(transfers), widths};
}

// The dependency model and the row table view the transfers' elements, which
// stay where they are when the vector holding them moves into the phase.
struct PreparedPhase::Derived {
  ReceiveConfiguration receive;
  SchedulingProblem problem;
  TransferRowTable rows;
};

// Both the model and the rows need only the transfers and the receive configuration, so they can
// be built side by side. Each thread writes its own object, and the rows are not read before the
// join.
PreparedPhase::Derived PreparedPhase::derive(const PhaseTransfers& given, RetryStart start) {
  const std::span<const PendingTransfer> transfers = given.transfers;
  ReceiveConfiguration receive = checked_receive_configuration(transfers, given.tile_count);
  TransferRowTable rows;
  // What the second thread threw (running out of memory), rethrown here.
  std::exception_ptr failure;
  // Declared after everything the thread writes to, and therefore destroyed first. If building the
  // model throws, the destructor of the `jthread` joins while `rows`, `failure` and `receive`
  // still exist.
  std::jthread routing;
  if (start == RetryStart::SecondCore) {
    try {
      routing = std::jthread([&] {
        try {
          rows = TransferRowTable::build(*given.topology, transfers, receive);
        } catch (...) {
          // An exception that leaves a thread's function ends the program, so it is carried over
          // to the calling thread instead.
          failure = std::current_exception();
        }
      });
      keep_off_caller_cpu(routing.native_handle());
    } catch (const std::system_error&) {
      // No thread to be had: the rows are routed after the model.
    }
  }
  SchedulingProblem problem(transfers, given.tile_count);
  // Not joinable covers two cases, a sequential start and a thread that could not be created, and
  // both build the rows here.
  if (!routing.joinable()) {
    rows = TransferRowTable::build(*given.topology, transfers, receive);
  } else {
    routing.join();
    // Looked at only after the join, which is what makes the other thread's write visible.
    if (failure) std::rethrow_exception(failure);
  }
  return {std::move(receive), std::move(problem), std::move(rows)};
}

// `std::move` only casts here: the target constructor takes a reference, so `given` is still whole
// when `derive` and `retry_start` read it, in whichever order the arguments are evaluated.
PreparedPhase::PreparedPhase(PhaseTransfers given, const SchedulingOptions& options)
    : PreparedPhase(std::move(given), derive(given, retry_start(given.transfers, options))) {}

// Members are initialised in the order of their declaration. `topology` refers into
// `shared_topology` and so needs it first, and moving the transfers keeps their buffer, which the
// derived views point into.
PreparedPhase::PreparedPhase(PhaseTransfers&& given, Derived&& derived)
    : tile_count(given.tile_count),
      phase(given.phase),
      widths(given.widths),
      shared_topology(std::move(given.topology)),
      topology(*shared_topology),
      transfers(std::move(given.transfers)),
      receive(std::move(derived.receive)),
      problem(std::move(derived.problem)),
      // Built before any run starts: the retry's run ahead reads it too.
      rows(std::move(derived.rows)) {}

LoweringResult<PhaseSchedule> PreparedPhase::schedule_phase(
    const SchedulingOptions& options, FinishedBuilder finished_builder) const {
  if (widths == TransferWidths::Chosen)
    return select_transfer_widths(*this, options, finished_builder);
  // The result holds a pointer to this phase and no rebuilt one, so the phase has to outlive the
  // schedule.
  LoweringResult<ScheduledPending> scheduled = schedule_transfers(options, finished_builder);
  if (!scheduled) return std::unexpected(scheduled.error());
  // Built in place: a schedule is large, and each move of it costs.
  return LoweringResult<PhaseSchedule>(std::in_place, nullptr, this, std::move(*scheduled));
}

// Two routes lead to the improved schedule. If the retry was started ahead, the search may already
// have run on its schedule and only has to be applied. Otherwise the search starts once the greedy
// trial is back.
LoweringResult<ScheduledPending> PreparedPhase::schedule_transfers(
    const SchedulingOptions& options, FinishedBuilder finished_builder) const {
  const PhaseInputs phase_inputs = inputs();
  // With the retry started ahead, the search reads its schedule while the
  // second core encodes its programs.
  std::optional<ImprovementOutcome> searched;
  LoweringResult<TrialSchedule> greedy = materialize_with_alignment_retry(
      [&](EncodingValidation validation, const std::stop_token& stop) {
        return greedy_trial_schedule(phase_inputs, validation, stop);
      },
      transfers.size(), AlignmentRetryEvents::Reported, retry_start(transfers, options),
      BesideEncoding{[&](const MaterializedSchedule& retried) {
                       searched =
                           search_improvements(phase_inputs, retried,
                                               EncodingValidation::Incremental, finished_builder);
                     },
                     finished_builder});
  // A retry can fail while encoding after the search has already run. The error wins then, and the
  // outcome of the search is dropped.
  if (!greedy) return std::unexpected(greedy.error());
  if (searched)
    return apply_improvements(phase_inputs, std::move(*greedy), std::move(*searched),
                              finished_builder);
  return improve_pending_schedule(phase_inputs, std::move(*greedy), finished_builder);
}

// Schedules the transfers in an order chosen by the caller, with the same retry on an alignment
// failure but no events and no search. The improvement count is therefore 0 and the initial
// horizon is the final one.
LoweringResult<ScheduledPending> PreparedPhase::schedule_order(std::span<const size_t> order,
                                                               ScheduleStrategy strategy) const {
  const PhaseInputs phase_inputs = inputs();
  LoweringResult<TrialSchedule> trial = materialize_with_alignment_retry(
      [&](EncodingValidation validation,
          const std::stop_token&) -> std::optional<LoweringResult<TrialSchedule>> {
        return materialize_schedule_order(phase_inputs, order, validation);
      },
      transfers.size(), AlignmentRetryEvents::Quiet, RetryStart::Sequential);
  if (!trial) return std::unexpected(std::move(trial.error()));
  // Read before the schedule is moved into the result below.
  const uint32_t horizon = trial->schedule.horizon;
  return ScheduledPending{std::move(trial->schedule),
                          strategy,
                          0,
                          horizon,
                          endpoint_work_lower_bound(transfers, tile_count),
                          std::move(trial->finished)};
}

LoweringResult<ScheduledPhase> PreparedPhase::finish(ScheduledPending&& scheduled) const {
  // After this `finished` holds a value, which the dereference below depends on. Programs that a
  // trial already encoded are used as they are.
  VEXA_TRY_VOID(finish_programs(scheduled));
  MaterializedSchedule& schedule = scheduled.schedule;
  FinishedPhase& finished = *scheduled.finished;
  // A difference would mean that the encoded rows and the placements describe different schedules,
  // so the phase is refused as a broken invariant.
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
    // A tile without a program gets a lone return word, so every tile has something to run, while
    // `active` still tells the idle ones apart.
    result.programs[tile] = program ? std::move(*program) : std::vector<uint32_t>{kReturnWord};
  }
  result.incoming_bases = receive.incoming_bases;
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

LoweringResult<PreparedPhase> prepare_phase(uint16_t tile_count,
                                            const ExchangeScheduleProblem& problem,
                                            TransferWidths widths,
                                            const SchedulingOptions& options) {
  VEXA_TRY(PhaseTransfers given, phase_transfers(tile_count, problem, widths));
  // Constructs the phase directly inside the result, so its views are made once and the phase is
  // not moved afterwards.
  return LoweringResult<PreparedPhase>(std::in_place, std::move(given), options);
}

// Can be called again without harm, as programs that exist are left alone. That matters after a
// release, when the builder has no tiles left to encode from.
ExchangeResult<void> finish_programs(ScheduledPending& scheduled) {
  if (scheduled.finished) return {};
  VEXA_TRY(scheduled.finished, scheduled.schedule.builder.finish());
  return {};
}

}  // namespace vexa
