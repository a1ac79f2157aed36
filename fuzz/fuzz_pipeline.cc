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
#include "snapshot/snapshot.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_pipeline: %s: %s\n", what, detail.c_str());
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

  const auto first = vexa::schedule_exchange_problem(snapshot.tile_count, problem);
  const auto second = vexa::schedule_exchange_problem(snapshot.tile_count, problem);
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
