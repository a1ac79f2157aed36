/*
 * Times the construction of a `SchedulingProblem` on synthetic phases of 2000 and 6000 transfers.
 * The phase is generated once, before the timed loop and from a fixed seed, so each iteration
 * builds from identical input.
 */
#include <vector>

#include <benchmark/benchmark.h>

#include "scheduling/problem.h"

namespace vexa {
namespace {

/// A deterministic phase over all 1472 tiles: multicasts and point-to-point
/// transfers over a small address window, so ranges overlap and many
/// dependencies (and repeated edges) arise.
std::vector<PendingTransfer> synthetic_phase(size_t count) {
  std::vector<PendingTransfer> out;
  out.reserve(count);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A linear congruential step that wraps modulo 2^64; the result is taken from the high bits
  // because the low ones repeat with short periods. `bound` must not be zero.
  const auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  for (size_t i = 0; i < count; ++i) {
    PendingTransfer t;
    t.source = static_cast<uint16_t>(next(1472));
    t.words = 16 + next(240);
    const uint32_t iterations = 1 + next(2);
    // Starts are multiples of 16 up to 65520, while a range covers 64 to 1020 bytes, so one range
    // can span many possible starts.
    for (uint32_t k = 0; k < iterations; ++k) t.source_addresses.push_back(next(4096) * 16);
    const uint32_t fanout = 1 + next(4);
    // Redraws until the destinations are distinct and exclude the source; at most 4 of 1472 tiles
    // are needed, so this ends quickly.
    while (t.destinations.size() < fanout) {
      const auto tile = static_cast<uint16_t>(next(1472));
      bool seen = tile == t.source;
      for (const PendingDestination& d : t.destinations) seen = seen || d.tile == tile;
      if (!seen) t.destinations.push_back({tile, next(4096) * 16});
    }
    t.refresh_source_elements();
    out.push_back(std::move(t));
  }
  return out;
}

void BM_SchedulingProblemConstruction(benchmark::State& state) {
  const std::vector<PendingTransfer> transfers =
      synthetic_phase(static_cast<size_t>(state.range(0)));
  size_t edges = 0;
  for (auto _ : state) {
    const SchedulingProblem problem(transfers, 1472);
    // Restarted so the counter reports one problem's edges, not a sum over iterations.
    edges = 0;
    for (const auto& p : problem.predecessors) edges += p.size();
    benchmark::DoNotOptimize(edges);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SchedulingProblemConstruction)->Arg(2000)->Arg(6000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vexa
