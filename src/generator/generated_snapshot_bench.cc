// Loading a large generated snapshot: the reader's throughput on the kind of
// file the benchmarks and tests use, by the fast reader and the exact one.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

namespace vexa {
namespace {

long file_bytes(std::FILE* file) {
  std::fseek(file, 0, SEEK_END);
  return std::ftell(file);
}

// The readers of benchmark argument `argument`: 0 both, 1 the exact reader alone.
SnapshotReaders readers_of(int64_t argument) {
  return argument == 0 ? SnapshotReaders::FastThenExact : SnapshotReaders::ExactOnly;
}

// A large generated snapshot in a temporary file, made once: what
// `vexa-snapshot-gen --tiles 1472 --phases 8 --transfers 20000 --pattern
// mixed` writes (about 22 MB).
std::FILE* large_generated_snapshot() {
  static std::FILE* const file = [] {
    GeneratorOptions options;
    options.tile_count = 1472;
    options.phase_count = 8;
    options.transfers = 20000;
    options.patterns = {PhasePattern::Mixed};
    const auto snapshot = generate_snapshot(options);
    if (!snapshot) return static_cast<std::FILE*>(nullptr);
    const std::string text = snapshot_json(*snapshot);
    std::FILE* f = std::tmpfile();
    if (f != nullptr) std::fwrite(text.data(), 1, text.size(), f);
    return f;
  }();
  return file;
}

// Load and validate, as the driver does before the first phase, by the fast
// reader (argument 0) or the exact reader alone (1).
void BM_LoadAndValidateGenerated(benchmark::State& state) {
  std::FILE* file = large_generated_snapshot();
  if (file == nullptr) {
    state.SkipWithError("cannot generate the snapshot");
    return;
  }
  const SnapshotReaders readers = readers_of(state.range(0));
  for (auto _ : state) {
    std::rewind(file);
    SnapshotReadResult snapshot = read_snapshot(file, readers);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message.c_str());
      break;
    }
    if (!snapshot->validate()) state.SkipWithError("snapshot does not validate");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_bytes(file));
}
BENCHMARK(BM_LoadAndValidateGenerated)
    ->ArgName("exact_only")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
