/*
 * Measures how fast snapshots are read and validated, reporting throughput in file bytes. One
 * benchmark builds a synthetic snapshot in a temporary file and reads it repeatedly through the
 * same open stream. The others work on a file named by the environment and go through one loading
 * helper that opens, reads and closes it. A numeric benchmark argument selects the reader, so that
 * both choices can be compared on the same input. Failures are reported through the benchmark
 * state, which ends that run.
 */
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "snapshot/snapshot.h"
#include "snapshot/snapshot_reader.h"

namespace vexa {
namespace {

// A snapshot of `phases` phases of 1000 multicast transfers each, in a
// temporary file.
std::FILE* synthetic_snapshot(int phases) {
  // The values vary by phase and transfer but are the same on every run. For p = 1 and t = 200 the
  // source is (7 + 2600) % 1472 = 1135, with destinations 1136 and 1137. The modulo keeps tiles
  // below `tile_count`, so source 1471 sends to 0 and 1.
  std::string text = R"({"schema_version": 3, "tile_count": 1472, "phases": [)";
  for (int p = 0; p < phases; ++p) {
    if (p) text += ",\n";
    text += "{\"phase\": " + std::to_string(p) + ", \"transfers\": [";
    for (int t = 0; t < 1000; ++t) {
      if (t) text += ",\n";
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
  // Leaves the position at the end of the data, so a caller must rewind before reading. The
  // temporary file disappears when it is closed.
  std::fwrite(text.data(), 1, text.size(), file);
  return file;
}

// Moves the position to the end and does not restore it.
long file_bytes(std::FILE* file) {
  std::fseek(file, 0, SEEK_END);
  return std::ftell(file);
}

// The readers of benchmark argument `argument`: 0 both, 1 the exact reader alone.
SnapshotReaders readers_of(int64_t argument) {
  return argument == 0 ? SnapshotReaders::FastThenExact : SnapshotReaders::ExactOnly;
}

// The file is built and measured before the loop, so neither is timed. Each iteration must rewind,
// because read_snapshot starts at the current position and the previous read has moved it.
void BM_ReadSnapshot(benchmark::State& state) {
  std::FILE* file = synthetic_snapshot(static_cast<int>(state.range(0)));
  const SnapshotReaders readers = readers_of(state.range(1));
  const long bytes = file_bytes(file);
  for (auto _ : state) {
    std::rewind(file);
    SnapshotReadResult snapshot = read_snapshot(file, readers);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  std::fclose(file);
}
// Gives four runs: 1 or 20 phases (1000 or 20000 transfers), each with both readers and with the
// exact one alone.
BENCHMARK(BM_ReadSnapshot)
    ->ArgNames({"phases", "exact_only"})
    ->ArgsProduct({{1, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Benchmarks of a snapshot file named by the environment variable
// VEXA_SNAPSHOT_BENCH_FILE (for example one written by vexa-snapshot-gen);
// registered only when it is set. Throughput is counted in bytes of the file.

long path_bytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  std::fseek(file, 0, SEEK_END);
  const long bytes = std::ftell(file);
  std::fclose(file);
  return bytes;
}

// Opens, reads and closes the file as the driver does; an empty result after
// reporting the failure.
std::optional<ExchangeScheduleSnapshot> load(benchmark::State& state, const std::string& path,
                                             SnapshotReaders readers) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    state.SkipWithError(("cannot open " + path).c_str());
    return std::nullopt;
  }
  SnapshotReadResult snapshot = read_snapshot(file, readers);
  std::fclose(file);
  if (!snapshot) {
    state.SkipWithError(snapshot.error().message.c_str());
    return std::nullopt;
  }
  // Moves the records out, so the timed load does not include a copy of them.
  return std::move(*snapshot);
}

void validate_or_skip(benchmark::State& state, const ExchangeScheduleSnapshot& snapshot) {
  const LoweringResult<void> valid = snapshot.validate();
  if (!valid) state.SkipWithError("snapshot does not validate");
}

// Load and validate: what the driver does before the first phase.
void BM_LoadAndValidateSnapshotFile(benchmark::State& state, const std::string& path) {
  // Opening, closing and destroying the snapshot are timed too. Breaking out early is allowed here
  // because `load` has already called SkipWithError.
  for (auto _ : state) {
    std::optional<ExchangeScheduleSnapshot> snapshot =
        load(state, path, readers_of(state.range(0)));
    if (!snapshot) break;
    validate_or_skip(state, *snapshot);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * path_bytes(path));
}

void BM_ReadSnapshotFile(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    std::optional<ExchangeScheduleSnapshot> snapshot =
        load(state, path, readers_of(state.range(0)));
    if (!snapshot) break;
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * path_bytes(path));
}

void BM_ValidateSnapshotFile(benchmark::State& state, const std::string& path) {
  // Loaded once outside the loop, so that the timing covers validation alone.
  const std::optional<ExchangeScheduleSnapshot> snapshot =
      load(state, path, SnapshotReaders::FastThenExact);
  if (!snapshot) return;
  for (auto _ : state) validate_or_skip(state, *snapshot);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * path_bytes(path));
}

// The initializer runs during static initialization, so the benchmarks are registered before main
// starts. An empty variable counts as unset.
[[maybe_unused]] const bool kFileBenchmarksRegistered = [] {
  const char* path = std::getenv("VEXA_SNAPSHOT_BENCH_FILE");
  if (path == nullptr || *path == '\0') return false;
  const std::string file(path);
  benchmark::RegisterBenchmark("BM_LoadAndValidateSnapshotFile", BM_LoadAndValidateSnapshotFile,
                               file)
      ->ArgName("exact_only")
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReadSnapshotFile", BM_ReadSnapshotFile, file)
      ->ArgName("exact_only")
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond);
  // Takes no reader argument, since the load is not timed.
  benchmark::RegisterBenchmark("BM_ValidateSnapshotFile", BM_ValidateSnapshotFile, file)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace vexa
