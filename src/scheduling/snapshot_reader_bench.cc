/*
 * Times read_snapshot on generated JSON. The text is built in a temporary file outside the timed
 * loop, and each iteration rereads it from the start, so neither the generation nor the writing is
 * measured.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "scheduling/snapshot_reader.h"

namespace vexa {
namespace {

// A snapshot of `phases` phases of 1000 multicast transfers each, in a
// temporary file.
std::FILE* synthetic_snapshot(int phases) {
  std::string text = R"({"schema_version": 3, "tile_count": 1472, "phases": [)";
  for (int p = 0; p < phases; ++p) {
    if (p) text += ",\n";
    text += "{\"phase\": " + std::to_string(p) + ", \"transfers\": [";
    for (int t = 0; t < 1000; ++t) {
      if (t) text += ",\n";
      // 13 shares no factor with 1472, so the 1000 sources of a phase are distinct; phase 1,
      // transfer 2 gives 7 + 26 = 33, which sends to tiles 34 and 35.
      const int source = (p * 7 + t * 13) % 1472;
      text += "{\"source\": " + std::to_string(source) + ", \"source_addresses\": [" +
              std::to_string(4096 * (t % 64)) +
              "], \"destinations\": [{\"tile\": " + std::to_string((source + 1) % 1472) +
              ", \"address\": 8192}, {\"tile\": " + std::to_string((source + 2) % 1472) +
              ", \"address\": 16384}], \"words\": " + std::to_string(1 + t % 4148) +
              ", \"width\": \"Word32\"}";
    }
    text += "]}";
  }
  text += "]}";
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  return file;
}

void BM_ReadSnapshot(benchmark::State& state) {
  std::FILE* file = synthetic_snapshot(static_cast<int>(state.range(0)));
  std::fseek(file, 0, SEEK_END);
  const long bytes = std::ftell(file);
  for (auto _ : state) {
    // The size probe leaves the position at the end of the file, and so may a read, so every
    // iteration has to go back first.
    std::rewind(file);
    SnapshotReadResult snapshot = read_snapshot(file);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  std::fclose(file);
}
BENCHMARK(BM_ReadSnapshot)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
