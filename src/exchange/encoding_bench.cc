// Encoding cost: a long program encoded from scratch, and a tile program
// grown one placement at a time with its encoding refreshed after each (the
// scheduler's pattern), whose cost per placement must not grow with the
// program.

#include <vector>

#include <benchmark/benchmark.h>

#include "exchange/encoding_fixtures.h"
#include "exchange/program_assembly.h"
#include "exchange/tile_program_schedule.h"

namespace vexa {
namespace {

using fixtures::pointer_at;
using fixtures::sender_row_at;
using fixtures::source_at;
using fixtures::teardown_at;

// Placement i of a steady stream: a 100-word message with a control in the
// middle, then a receive whose pointer and source land in one cycle and whose
// teardown follows later. 400 cycles per placement.
void append_placement(TileProgramSchedule& tile, uint32_t i) {
  const uint32_t base = 400 * i;
  tile.retire_encoding();
  tile.lower_unchanged_rows(tile.sender_rows.size());
  tile.sender_rows.push_back(sender_row_at(base + 10, 64, 0x100, 1, {36}));
  tile.lower_unchanged_events(tile.receive_events.size());
  tile.receive_events.push_back(teardown_at(base + 60));
  tile.receive_events.push_back(pointer_at(base + 200, 0x4000 + 4 * (i % 1000)));
  tile.receive_events.push_back(source_at(base + 200, 1 + i % 1000));
  tile.receive_events.push_back(teardown_at(base + 350));
  tile.horizon = base + 400;
}

TileProgramSchedule stream_of(uint32_t placements) {
  TileProgramSchedule tile;
  for (uint32_t i = 0; i < placements; ++i) append_placement(tile, i);
  return tile;
}

void BM_EncodeLongStream(benchmark::State& state) {
  const TileProgramSchedule tile = stream_of(static_cast<uint32_t>(state.range(0)));
  size_t words = 0;
  for (auto _ : state) {
    auto built = build_scheduled_program(tile.sender_rows, tile.receive_events, tile.horizon);
    if (!built) {
      state.SkipWithError(built.error().to_string().c_str());
      return;
    }
    words = built->words.size();
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words));
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_EncodeLongStream)->Arg(1000)->Arg(10000);

void BM_IncrementalPlacements(benchmark::State& state) {
  const auto placements = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    TileProgramSchedule tile;
    for (uint32_t i = 0; i < placements; ++i) {
      append_placement(tile, i);
      auto encoded = tile.encoded();
      if (!encoded) {
        state.SkipWithError(encoded.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(encoded);
    }
  }
  // Time per placement: equal for every program length when the incremental
  // encoding costs only what changed.
  state.counters["per_placement"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * placements,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IncrementalPlacements)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
