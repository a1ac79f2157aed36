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
#include "scheduling/order_materialization.h"
#include "scheduling/pipeline.h"
#include "snapshot/snapshot.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_bounds: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The input read byte by byte; past its end every byte is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Addresses in 40 blocks of 16 KiB, so that spans meet in the lower and the
// upper memory elements; multiples of 8 suit both item widths.
uint32_t address(Bytes& in) {
  const uint32_t block = in.next() % 40;
  const uint32_t slot = in.next() % 64;
  return block * 0x4000 + slot * 8;
}

// Adds a destination unless the transfer already has one on `tile`.
void add_destination(vexa::ExchangeScheduleTransfer& transfer, unsigned tile, uint32_t address) {
  for (const vexa::ExchangeScheduleDestination& earlier : transfer.destinations)
    if (earlier.tile == tile) return;
  transfer.destinations.push_back({static_cast<uint16_t>(tile), address});
}

// 2 to 16 tiles, 1 to 12 transfers of at most 134 words, 1 to 3 Repeat
// iterations and 1 to 4 destinations (tiles or tile pairs) each.
vexa::ExchangeScheduleSnapshot snapshot_from(Bytes& in) {
  vexa::ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = vexa::kSnapshotSchemaVersion;
  snapshot.tile_count = static_cast<uint16_t>(2 + in.next() % 15);
  const uint16_t tiles = snapshot.tile_count;
  vexa::ExchangeScheduleProblem& problem = snapshot.phases.emplace_back();
  problem.phase = in.next();
  const size_t transfers = 1 + in.next() % 12;
  for (size_t t = 0; t < transfers; ++t) {
    vexa::ExchangeScheduleTransfer& transfer = problem.transfers.emplace_back();
    const uint8_t shape = in.next();
    transfer.source = static_cast<uint16_t>(in.next() % tiles);
    const bool paired = (shape & 0x80) != 0;
    transfer.width = paired ? vexa::ExchangeItemWidth::Paired64 : vexa::ExchangeItemWidth::Word32;
    transfer.words = paired ? 128 + 2 * (in.next() % 4) : 1 + in.next() % 16;
    const size_t iterations = 1 + (shape & 3) % 3;
    for (size_t i = 0; i < iterations; ++i) transfer.source_addresses.push_back(address(in));
    // A paired transfer mostly goes to whole tile pairs, the only receiver
    // sets a paired multicast accepts; bit 6 of the shape lets single tiles
    // through as well.
    const bool whole_pairs = paired && (shape & 0x40) == 0;
    const size_t destinations = 1 + (shape >> 2) % 4;
    for (size_t d = 0; d < destinations; ++d) {
      const auto tile = static_cast<uint16_t>(in.next() % tiles);
      const uint32_t at = address(in);
      add_destination(transfer, whole_pairs ? tile & ~1u : tile, at);
      if (whole_pairs) add_destination(transfer, tile | 1u, at);
    }
  }
  return snapshot;
}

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

  auto production = vexa::production_schedule(tiles, problem, vexa::WidthSelection::Off);
  if (!production) return 0;  // nothing to bound
  const std::vector<vexa::PendingTransfer>& transfers = production->owned.transfers;
  const vexa::ReceiveConfiguration& receive = production->owned.receive;
  const vexa::SchedulingProblem model(transfers, tiles);
  const vexa::MaterializedSchedule& schedule = production->owned.scheduled.schedule;
  const auto timings = vexa::transfer_timings(schedule, transfers);
  if (!timings) fail("production timing unreadable", timings.error().to_string());
  const vexa::PhaseBounds bounds =
      vexa::phase_lower_bounds(vexa::bound_model(model, transfers, *timings));
  check_bounds(bounds, schedule.horizon, "production");

  const auto topology = vexa::phase_topology(tiles);
  if (!topology) fail("no topology", topology.error().to_string());
  for (int round = 0; round < 4; ++round) {
    const std::vector<size_t> order = order_from(in, model);
    auto placed = vexa::materialize_schedule_order(*topology, model, receive.incoming_bases,
                                                   receive.incoming_counts, order, false);
    if (!placed && placed.error().is_schedule("SENDPICP instruction alignment"))
      placed = vexa::materialize_schedule_order(*topology, model, receive.incoming_bases,
                                                receive.incoming_counts, order, true);
    if (!placed) continue;  // an order the scheduler cannot place bounds nothing
    check_bounds(bounds, placed->schedule.horizon, "order");
    const auto again = vexa::transfer_timings(placed->schedule, transfers);
    if (!again || *again != *timings) fail("transfer timing depends on the order", "");
  }
  return 0;
}
