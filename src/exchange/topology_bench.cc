/*
 * Times the fabric timing functions and the three transfer encoders of a topology over the full
 * C600 layout. Each benchmark builds its inputs before the timed loop and hands its results to
 * DoNotOptimize, so that the work is not optimised away.
 */
#include <cstdint>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "exchange/topology.h"

namespace vexa {
namespace {

Topology c600_topology() { return *Topology::create(Topology::c600()); }

void BM_TimeToMux(benchmark::State& state) {
  const std::vector<uint16_t> ids = Topology::c600();
  size_t s = 0;
  size_t r = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(time_to_mux(ids[s], ids[r]));
    benchmark::DoNotOptimize(direction(ids[s], ids[r]));
    // Walk the pairs without a division per step.
    if (++r == ids.size()) {
      r = 0;
      if (++s == ids.size()) s = 0;
    }
  }
}
BENCHMARK(BM_TimeToMux);

void BM_PointToPoint(benchmark::State& state) {
  const Topology topology = c600_topology();
  const uint32_t words = static_cast<uint32_t>(state.range(0));
  // Both ids advance together, so they stay 101 apart modulo the tile count and never become
  // equal, which the encoder would refuse.
  uint16_t sender = 0;
  uint16_t receiver = 101;
  for (auto _ : state) {
    benchmark::DoNotOptimize(topology.point_to_point(sender, receiver, words));
    if (++sender == kC600TileCount) sender = 0;
    if (++receiver == kC600TileCount) receiver = 0;
  }
}
BENCHMARK(BM_PointToPoint)->Arg(10)->Arg(100);

void BM_Multicast(benchmark::State& state) {
  const Topology topology = c600_topology();
  std::vector<uint16_t> receivers(static_cast<size_t>(state.range(0)));
  std::iota(receivers.begin(), receivers.end(), uint16_t{1});
  for (auto _ : state) benchmark::DoNotOptimize(topology.multicast(0, receivers, 256, 0));
}
// 1471 receivers are every tile but the sender.
BENCHMARK(BM_Multicast)->Arg(2)->Arg(16)->Arg(256)->Arg(1471);

void BM_PairedMulticast(benchmark::State& state) {
  const Topology topology = c600_topology();
  std::vector<uint16_t> receivers(static_cast<size_t>(state.range(0)));
  // Logical 0 and 1 are the sending pair, so receivers start at 2; even counts keep every receiver
  // pair whole.
  std::iota(receivers.begin(), receivers.end(), uint16_t{2});
  for (auto _ : state) benchmark::DoNotOptimize(topology.paired_multicast(0, receivers, 128));
}
BENCHMARK(BM_PairedMulticast)->Arg(2)->Arg(16)->Arg(256);

}  // namespace
}  // namespace vexa
