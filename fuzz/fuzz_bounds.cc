// Small valid phases built from the fuzz input (the same derivation as
// fuzz_pipeline.cc), scheduled as vexa-tests schedules them and bounded from
// below. No bound may exceed the horizon of the production schedule or of any
// other order the rest of the input chooses, and every transfer's timing
// relative to its offset must be the same in all of them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "explore/bound_model.h"
#include "explore/lower_bounds.h"
#include "explore/phase_exploration.h"
#include "explore/transfer_timing.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "small_snapshot_input.h"
#include "snapshot/snapshot.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_bounds: %s: %s\n", what, detail.c_str());
  std::abort();
}

using fuzz_input::Bytes;
using fuzz_input::snapshot_from;

// A topological order whose ties among ready transfers follow the input.
std::vector<size_t> order_from(Bytes& in, const vexa::SchedulingProblem& problem) {
  const size_t n = problem.transfers.size();
  std::vector<uint32_t> key(n);
  for (size_t t = 0; t < n; ++t) key[t] = in.next();
  using Entry = std::pair<uint32_t, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
  std::vector<size_t> waiting(n);
  for (size_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push({key[t], t});
  }
  std::vector<size_t> order;
  while (!ready.empty()) {
    const size_t t = ready.top().second;
    ready.pop();
    order.push_back(t);
    for (size_t s : problem.successors[t])
      if (--waiting[s] == 0) ready.push({key[s], s});
  }
  return order;
}

void check_bounds(const vexa::PhaseBounds& bounds, uint32_t horizon, const char* schedule) {
  for (const vexa::PhaseBound& b : bounds.bounds)
    if (b.cycles > horizon)
      fail("lower bound above a schedule's horizon", std::string(vexa::bound_kind_name(b.kind)) +
                                                         " " + std::to_string(b.cycles) + " > " +
                                                         schedule + " " + std::to_string(horizon));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const vexa::ExchangeScheduleSnapshot snapshot = snapshot_from(in);
  if (!snapshot.validate()) return -1;  // not a phase the scheduler is given
  const vexa::ExchangeScheduleProblem& problem = snapshot.phases.front();
  const uint16_t tiles = snapshot.tile_count;

  const auto prepared = vexa::prepare_phase(tiles, problem, vexa::TransferWidths::AsGiven);
  if (!prepared) return 0;  // nothing to bound
  auto production = vexa::production_schedule(*prepared, problem, vexa::SchedulingOptions{});
  if (!production) return 0;  // nothing to bound
  const vexa::PreparedPhase& phase = production->schedule.phase();
  const std::vector<vexa::PendingTransfer>& transfers = phase.transfers;
  const vexa::SchedulingProblem& model = phase.problem;
  const vexa::MaterializedSchedule& schedule = production->schedule.scheduled.schedule;
  const auto timings = vexa::transfer_timings(schedule, transfers);
  if (!timings) fail("production timing unreadable", timings.error().to_string());
  const vexa::PhaseBounds bounds =
      vexa::phase_lower_bounds(vexa::bound_model(model, transfers, *timings));
  check_bounds(bounds, schedule.horizon, "production");

  for (int round = 0; round < 4; ++round) {
    const std::vector<size_t> order = order_from(in, model);
    const auto placed = phase.schedule_order(order, vexa::ScheduleStrategy::GivenOrder);
    if (!placed) continue;  // an order the scheduler cannot place bounds nothing
    check_bounds(bounds, placed->schedule.horizon, "order");
    const auto again = vexa::transfer_timings(placed->schedule, transfers);
    if (!again || *again != *timings) fail("transfer timing depends on the order", "");
  }
  return 0;
}
