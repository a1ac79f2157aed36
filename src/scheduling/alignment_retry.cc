#include "scheduling/alignment_retry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "scheduling/greedy_scheduler.h"
#include "support/event.h"
#include "support/fatal.h"
#include "support/try.h"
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

// How far the run started ahead has got. From `Encoding` on, its result is
// written but for the programs, so its schedule may be read.
enum class AheadStage : uint8_t { Running, Encoding, Done };

// The incremental run started ahead, into `result`. Its programs are encoded
// here too, off the deferred run's path, unless it is no longer wanted, and
// its tiles then released as `finished_builder` says; a failure is left for
// the finish.
void run_ahead(const ScheduleMaterializer& materialize, const std::stop_token& stop,
               FinishedBuilder finished_builder,
               std::optional<LoweringResult<TrialSchedule>>& result,
               std::atomic<AheadStage>& stage) {
  result = materialize(EncodingValidation::Incremental, stop);
  if (!result || !*result || (*result)->finished) return;
  if (stop.stop_requested()) return;
  stage.store(AheadStage::Encoding, std::memory_order_release);
  stage.notify_all();
  TrialSchedule& trial = **result;
  ExchangeResult<FinishedPhase> finished = trial.schedule.builder.finish();
  if (!finished) return;
  trial.finished = std::move(*finished);
  if (finished_builder == FinishedBuilder::Released) trial.schedule.builder.release_tiles();
}

}  // namespace

LoweringResult<TrialSchedule> materialize_with_alignment_retry(
    const ScheduleMaterializer& materialize, size_t transfer_count, AlignmentRetryEvents events,
    RetryStart start, const BesideEncoding& beside) {
  // The incremental run started ahead writes `ahead_result` and nothing else.
  // Declared before the thread, it outlives it: on every return the thread
  // is asked to stop and joined first.
  std::optional<LoweringResult<TrialSchedule>> ahead_result;
  // What the run started ahead threw (running out of memory): rethrown here
  // once the run is wanted, as the run would have thrown on this thread.
  std::exception_ptr ahead_failure;
  std::atomic<AheadStage> ahead_stage = AheadStage::Running;
  std::jthread ahead;
  if (start == RetryStart::SecondCore) {
    try {
      ahead = std::jthread([&](const std::stop_token& stop) {
        try {
          run_ahead(materialize, stop, beside.finished_builder, ahead_result, ahead_stage);
        } catch (...) {
          ahead_failure = std::current_exception();
        }
        ahead_stage.store(AheadStage::Done, std::memory_order_release);
        ahead_stage.notify_all();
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
    if (beside.work) {
      ahead_stage.wait(AheadStage::Running, std::memory_order_acquire);
      // The run's schedule is complete, and only its programs and tiles are
      // written while `beside.work` reads it.
      if (ahead_stage.load(std::memory_order_acquire) == AheadStage::Encoding)
        beside.work((*ahead_result)->schedule);
    }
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
  VEXA_TRY(FinishedPhase finished, greedy->builder.finish());
  return TrialSchedule{std::move(*greedy), std::move(finished), validation};
}

}  // namespace vexa
