// Small valid phases built from the fuzz input, scheduled end to end. A phase
// that schedules must pass the independent schedule validation, and a second
// run must give the same result (the fields the driver compares between
// timed runs) or the same error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "result/schedule_validation.h"
#include "scheduling/pipeline.h"
#include "scheduling/scheduling_options.h"
#include "small_snapshot_input.h"
#include "snapshot/snapshot.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_pipeline: %s: %s\n", what, detail.c_str());
  std::abort();
}

using fuzz_input::Bytes;
using fuzz_input::snapshot_from;

bool same_output(const vexa::PhysicalExchangePhase& a, const vexa::PhysicalExchangePhase& b) {
  return a.horizon == b.horizon && a.phase == b.phase && a.active == b.active &&
         a.programs == b.programs && a.incoming_bases == b.incoming_bases &&
         a.tile_horizons == b.tile_horizons && a.activities == b.activities &&
         a.repeat_patches == b.repeat_patches;
}

// Scheduling errors of valid phases, each shown once per fuzzing process so
// that a run shows which failures valid inputs reach.
void note_error(const vexa::ExchangeLoweringError& error) {
  static std::set<std::string> seen;
  if (seen.insert(error.to_string()).second)
    std::fprintf(stderr, "fuzz_pipeline: valid phase failed to schedule: %s\n",
                 error.to_string().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const vexa::ExchangeScheduleSnapshot snapshot = snapshot_from(in);
  if (!snapshot.validate()) return -1;  // not a phase the scheduler is given
  const vexa::ExchangeScheduleProblem& problem = snapshot.phases.front();

  const vexa::SchedulingOptions options;
  const auto first = vexa::schedule_exchange_problem(snapshot.tile_count, problem, options);
  const auto second = vexa::schedule_exchange_problem(snapshot.tile_count, problem, options);
  if (first.has_value() != second.has_value())
    fail("identical runs disagree on success",
         first ? second.error().to_string() : first.error().to_string());
  if (!first) {
    if (first.error() != second.error())
      fail("identical runs fail differently",
           first.error().to_string() + " / " + second.error().to_string());
    note_error(first.error());
    return 0;
  }
  if (!same_output(*first, *second)) fail("output changed between identical runs", "");
  const vexa::LoweringResult<void> valid =
      vexa::validate_exchange_schedule(snapshot.tile_count, problem, *first);
  if (!valid) fail("schedule validation failed", valid.error().to_string());
  return 0;
}
