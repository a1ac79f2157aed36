#pragma once
// The records of a result file, each one JSON object on one line (JSON Lines):
// a header, then phase and failure records, then a summary once the run has
// finished. src/bench/compare/results.schema.json is their one description:
// a field changed here changes there too (bench_e2e_test validates every kind
// written, compare_test checks that compare.py reads only what it declares).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/shard.h"
#include "phase_run/phase_benchmark.h"

namespace vexa {

/// The result file format's version.
inline constexpr int kResultSchema = 1;

/// One snapshot of the corpus as the header lists it.
struct SnapshotEntry {
  /// The path as found.
  std::string path;
  /// Size in bytes; 0 when it cannot be read.
  uint64_t size = 0;
  /// Content digest, 64 hexadecimal digits; none when it cannot be read.
  std::optional<std::string> sha256;
};

/// What the header says about the run.
struct RunHeader {
  std::string version;
  std::optional<std::string> commit;
  /// Whether the tree had uncommitted changes when built; none outside a checkout.
  std::optional<bool> dirty;
  std::string compiler;
  std::string flags;
  std::string build_type;
  /// "mimalloc" or "system".
  std::string allocator;
  std::string cpu;
  unsigned cores = 1;
  std::array<double, 3> load_start{};
  std::string date;
  std::vector<std::string> command;
  size_t jobs = 1;
  size_t warmup = 0;
  size_t iterations = 1;
  /// Rounds the timed runs were spread over.
  size_t rounds = 1;
  /// Where `instructions` come from: none, "perf" or "callgrind".
  std::optional<std::string> counter;
  /// The version of the helper that timed `reference_ms`.
  std::string reference_version;
  std::vector<std::string> option_sets;
  std::vector<uint32_t> phases;
  /// None when the run covers the whole corpus.
  std::optional<Shard> shard;
  std::vector<SnapshotEntry> snapshots;
};

/// Which phase of which snapshot under which option set a record is about.
struct RecordSubject {
  std::string snapshot;
  std::optional<std::string> sha256;
  /// None when the whole snapshot failed.
  std::optional<uint32_t> phase;
  std::string options;
};

/// What the summary counts.
struct RunSummary {
  size_t phase_records = 0;
  size_t failures = 0;
  std::array<double, 3> load_end{};
  double elapsed_seconds = 0;
};

/// The header line (without its newline); `concurrent` is jobs > 1.
[[nodiscard]] std::string header_record(const RunHeader& header);

/// What a phase's timed runs measured, gathered over every round, in run order.
struct PhaseSamples {
  std::vector<double> schedule_codegen_ms;
  std::vector<double> validation_ms;
  /// The machine reference timed before each run (at most
  /// kReferenceSamplesAtMost of them).
  std::vector<double> reference_ms;
  /// The round (from 1) each run was taken in.
  std::vector<size_t> rounds;
  /// Each run's instructions; none when they were not counted.
  std::optional<std::vector<uint64_t>> instructions;
};

/// A phase record: the result fields of the report line, every sample, the
/// machine reference timed before each run (outside `samples`, so that what
/// scales the phase's timings leaves the machine's alone), each sample's
/// round and, when counted, its instructions. `subject` has its digest and
/// phase.
[[nodiscard]] std::string phase_record(const RecordSubject& subject,
                                       const PhaseReportFields& fields,
                                       const PhaseSamples& samples);

/// A failure record with the error's long form.
[[nodiscard]] std::string failure_record(const RecordSubject& subject, const std::string& error);

/// The summary line, written once the run has finished.
[[nodiscard]] std::string summary_record(const RunSummary& summary);

}  // namespace vexa
