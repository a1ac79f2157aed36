#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "scheduling/greedy_scheduler.h"
#include "scheduling/order_materialization.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "support/counting_allocator.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

constexpr uint16_t kTiles = 1472;

/// A deterministic phase over all 1472 tiles: point-to-point transfers and
/// multicasts to 2 to 5 tiles, every destination at the next free address of
/// its tile, and about one transfer in ten reading what an earlier transfer
/// wrote on its source tile, so the phase has dependencies as well.
ExchangeScheduleProblem mixed_phase(size_t count) {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  ExchangeScheduleProblem problem{1, {}};
  problem.transfers.reserve(count);
  std::vector<uint32_t> free_address(kTiles, 0x100);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> written(kTiles);  // (address, words)
  for (size_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<uint16_t>(next(kTiles));
    t.words = 8 + next(248);
    const size_t fanout = next(10) < 6 ? 1 : 2 + next(4);
    while (t.destinations.size() < fanout) {
      const auto tile = static_cast<uint16_t>(next(kTiles));
      bool taken = tile == t.source;
      for (const ExchangeScheduleDestination& d : t.destinations) taken = taken || d.tile == tile;
      if (taken) continue;
      t.destinations.push_back({tile, free_address[tile]});
      written[tile].push_back({free_address[tile], t.words});
      free_address[tile] += 4 * t.words;
    }
    uint32_t source_address = 0x80000 + 16 * next(0x4000);
    const std::vector<std::pair<uint32_t, uint32_t>>& earlier = written[t.source];
    if (next(10) == 0 && !earlier.empty()) {
      const auto& [address, words] = earlier[next(static_cast<uint32_t>(earlier.size()))];
      source_address = address;
      t.words = std::min(t.words, words);
    }
    t.source_addresses.push_back(source_address);
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

/// The mixed phase of `count` transfers, prepared once per benchmark.
PhaseTransfers mixed_inputs(size_t count) {
  return phase_transfers(kTiles, mixed_phase(count), TransferWidths::AsGiven).value();
}

void BM_GreedySchedule(benchmark::State& state) {
  const PreparedPhase in(mixed_inputs(static_cast<size_t>(state.range(0))));
  uint32_t horizon = 0;
  for (auto _ : state) {
    LoweringResult<MaterializedSchedule> greedy =
        greedy_schedule(in.inputs(), EncodingValidation::Deferred);
    if (!greedy) {
      state.SkipWithError(greedy.error().to_string().c_str());
      return;
    }
    horizon = greedy->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.counters["horizon"] = horizon;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GreedySchedule)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// One materialization of the greedy order: what evaluating one proposal of
// the improvement search costs. An order whose programs break the alignment
// rule is only refused by the trial encoding at the end, so it costs the
// same; `encodable` tells which case was measured.
void BM_MaterializeScheduleOrder(benchmark::State& state) {
  const PreparedPhase in(mixed_inputs(static_cast<size_t>(state.range(0))));
  LoweringResult<MaterializedSchedule> greedy =
      greedy_schedule(in.inputs(), EncodingValidation::Deferred);
  if (!greedy) {
    state.SkipWithError(greedy.error().to_string().c_str());
    return;
  }
  bool encodable = false;
  for (auto _ : state) {
    LoweringResult<TrialSchedule> schedule =
        materialize_schedule_order(in.inputs(), greedy->order, EncodingValidation::Deferred);
    encodable = schedule.has_value();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["encodable"] = encodable;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaterializeScheduleOrder)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

// The greedy schedule (with its alignment retry if needed) and the whole
// improvement search.
void BM_OptimizePendingSchedule(benchmark::State& state) {
  const PreparedPhase in(mixed_inputs(static_cast<size_t>(state.range(0))));
  uint64_t improvements = 0;
  uint32_t initial = 0, horizon = 0, bound = 0;
  // Measured as a program scheduling one phase at a time runs it.
  const SchedulingOptions options{.cpus = usable_cpus()};
  for (auto _ : state) {
    LoweringResult<ScheduledPending> scheduled =
        in.schedule_transfers(options, FinishedBuilder::Released);
    if (!scheduled) {
      state.SkipWithError(scheduled.error().to_string().c_str());
      return;
    }
    improvements = scheduled->neighborhood_improvements;
    initial = scheduled->initial_horizon;
    horizon = scheduled->schedule.horizon;
    bound = scheduled->endpoint_lower_bound;
    benchmark::DoNotOptimize(horizon);
  }
  // Every accepted repair is followed by one more proposal; the last one is
  // the proposal that did not shorten the schedule.
  state.counters["neighborhood_iterations"] = static_cast<double>(improvements + 1);
  state.counters["neighborhood_improvements"] = static_cast<double>(improvements);
  state.counters["initial_horizon"] = initial;
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = bound;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OptimizePendingSchedule)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

// Heap allocations per placement of the greedy schedule, deferred as the
// first greedy run places transfers and incremental as the alignment retry
// does: every allocation of the run (the schedule's own lists included)
// divided by the transfers placed. This binary counts every operator new.
void BM_GreedyAllocationsPerPlacement(benchmark::State& state) {
  const PreparedPhase in(mixed_inputs(static_cast<size_t>(state.range(0))));
  const EncodingValidation validation =
      state.range(1) == 0 ? EncodingValidation::Deferred : EncodingValidation::Incremental;
  uint64_t allocations = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const uint64_t before = allocations_so_far();
    LoweringResult<MaterializedSchedule> greedy = greedy_schedule(in.inputs(), validation);
    allocations += allocations_so_far() - before;
    ++runs;
    if (!greedy) {
      state.SkipWithError(greedy.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(greedy);
  }
  const double placements = static_cast<double>(runs) * static_cast<double>(state.range(0));
  state.counters["allocs_per_placement"] =
      placements > 0 ? static_cast<double>(allocations) / placements : 0;
}
BENCHMARK(BM_GreedyAllocationsPerPlacement)
    ->ArgNames({"transfers", "incremental"})
    ->ArgsProduct({{2000, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
