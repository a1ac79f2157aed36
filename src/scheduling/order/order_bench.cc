#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "scheduling/order/matching_wave_order.h"
#include "scheduling/order/neighborhood_order.h"
#include "scheduling/transfer_work.h"

namespace vexa {
namespace {

constexpr uint16_t kTiles = 1472;
constexpr uint16_t kOffsets[] = {1, 5, 37, 301};

/// A full-size phase: every tile sends one transfer per round to a tile a
/// round-specific distance away, so every round is a perfect matching; every
/// third source chains its rounds through a dependency. With `multicast`,
/// every seventh transfer gets a second destination and every eleventh
/// becomes a paired transfer through the source's pair partner.
struct BenchPhase {
  std::vector<PendingTransfer> transfers;
  SchedulingProblem problem;

  explicit BenchPhase(bool multicast) {
    for (uint16_t round = 0; round < std::size(kOffsets); ++round) {
      for (uint16_t source = 0; source < kTiles; ++source) {
        PendingTransfer transfer;
        transfer.source = source;
        transfer.source_addresses = {0x1000u * round};
        const uint16_t destination = static_cast<uint16_t>((source + kOffsets[round]) % kTiles);
        transfer.destinations = {{destination, 0x40000u + 0x1000u * round}};
        transfer.words = 1 + (source * 31u + round * 17u) % 256;
        const size_t index = transfers.size();
        if (multicast && index % 7 == 0)
          transfer.destinations.push_back(
              {static_cast<uint16_t>((source + 700) % kTiles), 0x2000u * round});
        if (multicast && index % 11 == 0 && (source ^ 1) != destination) {
          transfer.width = ExchangeItemWidth::Paired64;
          transfer.partner = static_cast<uint16_t>(source ^ 1);
          transfer.words = 128 + 2 * static_cast<uint32_t>(source % 64);
        }
        transfers.push_back(std::move(transfer));
      }
    }
    const size_t n = transfers.size();
    problem.transfers = transfers;
    problem.tile_count = kTiles;
    problem.predecessors.assign(n, {});
    problem.successors.assign(n, {});
    for (size_t i = kTiles; i < n; ++i) {
      if (transfers[i].source % 3 != 0) continue;
      problem.predecessors[i].push_back(static_cast<uint32_t>(i - kTiles));
      problem.successors[i - kTiles].push_back(static_cast<uint32_t>(i));
    }
    problem.tile_work.assign(kTiles, 0);
    for (const PendingTransfer& transfer : transfers) {
      transfer.for_each_tile(
          [&](uint16_t tile) { problem.tile_work[tile] += transfer_work(transfer); });
    }
  }
};

/// A schedule of `phase` in index order under a simple tile-readiness model:
/// each transfer starts when all its tiles are free and names the last user of
/// its bottleneck tile as its critical predecessor.
struct BenchSchedule {
  std::vector<size_t> order;
  std::vector<std::optional<TransferPlacement>> placements;

  explicit BenchSchedule(const BenchPhase& phase) {
    const size_t n = phase.transfers.size();
    std::vector<uint32_t> free(kTiles, 0);
    std::vector<std::optional<size_t>> last(kTiles);
    placements.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const PendingTransfer& transfer = phase.transfers[i];
      uint16_t bottleneck = transfer.source;
      transfer.for_each_tile([&](uint16_t tile) {
        if (free[tile] > free[bottleneck]) bottleneck = tile;
      });
      const uint32_t start = free[bottleneck];
      const uint32_t finish = start + 20 + transfer_work(transfer);
      placements[i] = TransferPlacement{.critical_predecessor = last[bottleneck],
                                        .start = start,
                                        .finish = finish,
                                        .bottleneck_tile = bottleneck};
      transfer.for_each_tile([&](uint16_t tile) {
        free[tile] = finish;
        last[tile] = i;
      });
      order.push_back(i);
    }
  }
};

void BM_MatchingWaveOrder(benchmark::State& state) {
  const BenchPhase phase(false);
  std::vector<size_t> reference(phase.transfers.size());
  for (size_t i = 0; i < reference.size(); ++i) reference[i] = i;
  std::shuffle(reference.begin(), reference.end(), std::mt19937_64(7));
  for (auto _ : state) {
    std::optional<std::vector<size_t>> order =
        point_to_point_matching_wave_order(phase.transfers, phase.problem, reference);
    benchmark::DoNotOptimize(order);
  }
  // Counted outside the timed loop: shows the phase was admitted.
  const std::optional<std::vector<size_t>> order =
      point_to_point_matching_wave_order(phase.transfers, phase.problem, reference);
  state.counters["transfers"] = static_cast<double>(phase.transfers.size());
  state.counters["ordered"] = static_cast<double>(order ? order->size() : 0);
}
BENCHMARK(BM_MatchingWaveOrder)->Unit(benchmark::kMillisecond);

void BM_CriticalNeighborhoodOrder(benchmark::State& state) {
  const BenchPhase phase(true);
  const BenchSchedule schedule(phase);
  for (auto _ : state) {
    std::vector<size_t> order = critical_neighborhood_order(phase.transfers, phase.problem,
                                                            schedule.order, schedule.placements);
    benchmark::DoNotOptimize(order);
  }
  // Counted outside the timed loop: shows the repair did not give up.
  const std::vector<size_t> order = critical_neighborhood_order(
      phase.transfers, phase.problem, schedule.order, schedule.placements);
  size_t moved = 0;
  for (size_t i = 0; i < order.size(); ++i) moved += order[i] != schedule.order[i];
  state.counters["transfers"] = static_cast<double>(phase.transfers.size());
  state.counters["moved"] = static_cast<double>(moved);
}
BENCHMARK(BM_CriticalNeighborhoodOrder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
