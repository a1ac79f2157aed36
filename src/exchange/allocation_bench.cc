// Heap allocations of the code generator per placement. This file replaces
// the global operator new and delete of the benchmark binary (and of nothing
// else) with versions that count, so that the counters below say how many
// allocations placing one transfer costs: routing its rows, the search, the
// search again and the commit, the way the scheduler makes them, and
// the final encoding and check of every tile spread over the placements.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "exchange/phase_program_builder.h"
#include "exchange/topology.h"
#include "exchange/transfer_rows.h"
#include "support/counting_allocator.h"

namespace vexa {
namespace {

// A deterministic stream of numbers (splitmix64), the same on every machine.
class Numbers {
 public:
  explicit Numbers(uint64_t seed) : state_(seed) {}
  // A number in [0, bound).
  uint32_t below(uint32_t bound) {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) % bound);
  }

 private:
  uint64_t state_;
};

// One multicast of the synthetic phase.
struct Multicast {
  uint16_t sender = 0;
  uint32_t source_address = 0;
  std::vector<uint16_t> receivers;
  std::vector<uint32_t> destination_addresses;
  uint32_t words = 0;
};

// A phase shaped like the multicast benchmark snapshots: 2 to 64 receivers,
// mostly few, and mostly short payloads with a few long ones.
std::vector<Multicast> multicast_phase(uint16_t tiles, size_t transfers) {
  Numbers numbers(0x5EED0000u + tiles);
  std::vector<Multicast> phase(transfers);
  for (Multicast& m : phase) {
    m.sender = static_cast<uint16_t>(numbers.below(tiles));
    m.source_address = 64 * numbers.below(4096);
    const uint32_t spread = numbers.below(63);
    const uint32_t receivers = 2 + spread * spread / 63;
    std::vector<bool> listed(tiles, false);
    listed[m.sender] = true;
    while (m.receivers.size() < receivers) {
      const auto r = static_cast<uint16_t>(numbers.below(tiles));
      if (listed[r]) continue;
      listed[r] = true;
      m.receivers.push_back(r);
      m.destination_addresses.push_back(64 * numbers.below(4096));
    }
    m.words = numbers.below(8) == 0 ? 500 + numbers.below(3500) : 8 + numbers.below(150);
  }
  return phase;
}

Topology c600_prefix(size_t tiles) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  return std::move(*Topology::create(std::move(physical)));
}

// Places every transfer of the phase in order the way the scheduler does
// (tiles given room for their receive events, then for each transfer: route
// the rows, search, search again from the offset found, commit), then finishes
// the phase; counts the allocations of the placements and of the finish.
void BM_AllocationsPerPlacement(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const auto transfers = static_cast<size_t>(state.range(1));
  const auto validation = static_cast<EncodingValidation>(state.range(2));
  const Topology topology = c600_prefix(tiles);
  const std::vector<Multicast> phase = multicast_phase(tiles, transfers);
  std::vector<size_t> receives(tiles, 0);
  for (const Multicast& m : phase)
    for (const uint16_t r : m.receivers) ++receives[r];

  uint64_t placing = 0;
  uint64_t finishing = 0;
  // The scheduler's copy of each committed timing, kept from one to the next.
  PhaseTransferTiming timing;
  for (auto _ : state) {
    PhaseProgramBuilder builder(tiles, std::make_shared<ValidationBudget>(~0ull));
    for (uint16_t tile = 0; tile < tiles; ++tile)
      if (receives[tile] > 0) builder.reserve_receives(tile, receives[tile]);
    const uint64_t start = allocations_so_far();
    for (const Multicast& m : phase) {
      const ExchangeResult<RoutedTransferRows> routed =
          build_transfer_rows(topology, TransferRoute::Multicast,
                              {.sender = m.sender,
                               .source_address = m.source_address,
                               .receivers = m.receivers,
                               .destination_addresses = m.destination_addresses,
                               .items = m.words});
      if (!routed) {
        state.SkipWithError(routed.error().to_string().c_str());
        return;
      }
      const TransferRequest request{.sender = m.sender,
                                    .busy_tiles = {},
                                    .receivers = m.receivers,
                                    .rows = routed->rows.view(),
                                    .items = m.words};
      ExchangeResult<Placement> placement = builder.search(request, 0, validation);
      // Found later than its floor, a placement is searched for again from
      // its offset, as the scheduler does once its memory is checked.
      if (placement && placement->offset() != 0)
        placement = builder.search_again(std::move(*placement), placement->offset());
      if (!placement) {
        state.SkipWithError(placement.error().to_string().c_str());
        return;
      }
      timing = placement->timing();
      if (!builder.commit(std::move(*placement))) {
        state.SkipWithError("commit failed");
        return;
      }
    }
    const uint64_t placed = allocations_so_far();
    const ExchangeResult<FinishedPhase> finished = builder.finish();
    const uint64_t done = allocations_so_far();
    if (!finished) {
      state.SkipWithError(finished.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(finished->horizon);
    placing += placed - start;
    finishing += done - placed;
  }
  const double placements =
      static_cast<double>(state.iterations()) * static_cast<double>(transfers);
  state.counters["allocs_per_placement"] = static_cast<double>(placing) / placements;
  state.counters["finish_allocs_per_placement"] = static_cast<double>(finishing) / placements;
  state.counters["total_allocs_per_placement"] =
      static_cast<double>(placing + finishing) / placements;
  state.counters["placements"] = benchmark::Counter(placements, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocationsPerPlacement)
    ->ArgNames({"tiles", "transfers", "incremental"})
    ->Args({1472, 2000, static_cast<int>(EncodingValidation::Deferred)})
    ->Args({1472, 2000, static_cast<int>(EncodingValidation::Incremental)})
    ->Args({256, 2000, static_cast<int>(EncodingValidation::Incremental)})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
