#include "bench/bench_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/phase_selection.h"
#include "app/program_result.h"
#include "app/snapshot_loading.h"
#include "app/version.h"
#include "bench/baselines.h"
#include "bench/build_info.h"
#include "bench/machine.h"
#include "bench/machine_reference.h"
#include "bench/option_set.h"
#include "bench/progress.h"
#include "bench/records.h"
#include "bench/snapshot_digest.h"
#include "bench/snapshot_discovery.h"
#include "phase_run/phase_benchmark.h"
#include "scheduling/scheduling_options.h"
#include "support/line_file.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

// One snapshot under one option set: the unit of work of a thread.
struct WorkItem {
  size_t snapshot = 0;  // index into the header's snapshots
  size_t option_set = 0;
};

// What every thread shares.
struct RunState {
  const RunOptions& options;
  const std::vector<SnapshotEntry>& snapshots;
  const std::vector<Arguments>& option_arguments;
  const std::vector<WorkItem>& items;
  // Each snapshot's bytes as read for its digest: what its items parse.
  std::vector<std::expected<SnapshotBytes, ErrorChain>>& contents;
  // Items of each snapshot not yet finished: the last one frees its bytes.
  std::vector<std::atomic<size_t>>& unfinished;
  LineFile& results;
  Progress& progress;
  // What each phase is granted: its share of the CPUs beside the others
  // running at once.
  const SchedulingOptions scheduling;
  std::atomic<size_t> next{0};
  std::atomic<size_t> phase_records{0};
  std::atomic<size_t> failures{0};
  // Set by a failed write or an exception: every thread stops.
  std::atomic<bool> stopped{false};
  std::mutex error_lock{};
  std::optional<ErrorChain> write_error{};
  std::exception_ptr exception{};
};

void write_record(RunState& state, const std::string& record) {
  std::expected<void, ErrorChain> written = state.results.write_line(record);
  if (written) return;
  const std::lock_guard<std::mutex> held(state.error_lock);
  if (!state.write_error) state.write_error = std::move(written.error());
  state.stopped = true;
}

void record_failure(RunState& state, const RecordSubject& subject, const ErrorChain& error) {
  ++state.failures;
  write_record(state, failure_record(subject, error.long_form()));
}

// Benchmarks every selected phase of one snapshot under one option set. A
// failing phase is recorded and the next one runs.
// The bytes of a regular file as they are now, provided they are still the
// bytes the header's digest was taken from.
[[nodiscard]] std::expected<SnapshotBytes, ErrorChain> read_again(const SnapshotEntry& entry) {
  std::expected<SnapshotBytes, ErrorChain> bytes = read_snapshot_file(entry.path);
  if (!bytes) return bytes;
  const SnapshotEntry now = snapshot_entry(entry.path, bytes);
  if (now.sha256 == entry.sha256) return bytes;
  return std::unexpected(ErrorChain(
      fmt::format("{} changed during the run: its SHA-256 is {} now, {} when the run "
                  "started",
                  entry.path, now.sha256.value_or("unknown"), entry.sha256.value_or("unknown"))));
}

void run_item(RunState& state, const WorkItem& item) {
  const SnapshotEntry& entry = state.snapshots[item.snapshot];
  RecordSubject subject{entry.path, entry.sha256, std::nullopt,
                        state.options.option_sets[item.option_set]};
  const std::expected<SnapshotBytes, ErrorChain>& kept = state.contents[item.snapshot];
  if (!kept) return record_failure(state, subject, kept.error());
  std::optional<std::expected<SnapshotBytes, ErrorChain>> again;
  if (!kept->buffer) {
    again = read_again(entry);
    if (!*again) return record_failure(state, subject, again->error());
  }
  const SnapshotBytes& bytes = again ? **again : *kept;
  std::expected<ExchangeScheduleSnapshot, ErrorChain> snapshot = parse_snapshot(entry.path, bytes);
  again.reset();
  if (!snapshot) return record_failure(state, subject, snapshot.error());

  Arguments arguments = state.option_arguments[item.option_set];
  arguments.snapshot = entry.path;
  arguments.warmup = state.options.warmup;
  arguments.iterations = state.options.iterations;
  arguments.phases = state.options.phases;
  if (arguments.first_iteration_only) keep_first_iteration(*snapshot);
  std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> selected =
      select_phases(*snapshot, arguments.phases);
  if (!selected) return record_failure(state, subject, selected.error());

  for (const ExchangeScheduleProblem* problem : *selected) {
    if (state.stopped) return;
    subject.phase = problem->phase;
    // One reference sample right before each timed run: both see the
    // machine as it is at that moment.
    std::vector<double> reference_ms;
    reference_ms.reserve(std::min(arguments.iterations, kReferenceSamplesAtMost));
    const auto time_reference = [&reference_ms] {
      if (reference_ms.size() < kReferenceSamplesAtMost)
        reference_ms.push_back(time_machine_reference());
    };
    std::expected<PhaseMeasurement, ErrorChain> measured = measure_phase(
        arguments, snapshot->tile_count, *problem, state.scheduling, {}, time_reference);
    if (!measured) {
      record_failure(state, subject, measured.error());
      continue;
    }
    ++state.phase_records;
    write_record(state, phase_record(subject, *measured, reference_ms));
  }
}

void work(RunState& state) {
  for (size_t i; !state.stopped && (i = state.next++) < state.items.size();) {
    const WorkItem& item = state.items[i];
    run_item(state, item);
    if (--state.unfinished[item.snapshot] == 0) {
      std::expected<SnapshotBytes, ErrorChain>& bytes = state.contents[item.snapshot];
      if (bytes) bytes->buffer.reset();
    }
    const std::string& options = state.options.option_sets[item.option_set];
    state.progress.finished(state.snapshots[item.snapshot].path +
                            (options.empty() ? "" : " " + options));
  }
}

// `work` on a thread of its own: an exception (memory running out) stops
// every thread and is kept for the caller, which rethrows it once all have
// ended, instead of ending the program on the spot.
void work_catching(RunState& state) noexcept {
  try {
    work(state);
  } catch (...) {
    const std::lock_guard<std::mutex> held(state.error_lock);
    if (!state.exception) state.exception = std::current_exception();
    state.stopped = true;
  }
}

[[nodiscard]] ProgramResult<void> run_all(const RunOptions& options, size_t& failures,
                                          std::FILE* err) {
  const auto started = std::chrono::steady_clock::now();
  const std::array<double, 3> load_start = load_averages();
  const std::string date = utc_now();

  std::vector<Arguments> option_arguments;
  for (const std::string& set : options.option_sets) {
    // The command-line parser has accepted every set already.
    std::expected<Arguments, std::string> parsed = parse_option_set(set);
    if (!parsed) return std::unexpected(ErrorChain(parsed.error()));
    option_arguments.push_back(std::move(*parsed));
  }

  // Results are only ever recorded under the digest of the bytes they were
  // parsed from. A pipe or a device can be read only once: its bytes are
  // kept until its last item. A regular file is digested now and read again
  // for each item, which checks the digest once more, so that memory does not
  // grow with the corpus and a file changed during the run is a failure.
  const std::vector<std::string> paths = find_snapshots(options.paths);
  std::vector<std::expected<SnapshotBytes, ErrorChain>> contents;
  std::vector<SnapshotEntry> snapshots;
  contents.reserve(paths.size());
  snapshots.reserve(paths.size());
  for (const std::string& path : paths) {
    contents.push_back(read_snapshot_file(path));
    snapshots.push_back(snapshot_entry(path, contents.back()));
    struct stat status {};
    if (contents.back() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      contents.back()->buffer.reset();
  }

  std::vector<WorkItem> items;
  for (size_t s = 0; s < snapshots.size(); ++s)
    for (size_t o = 0; o < options.option_sets.size(); ++o)
      if (!options.shard || shard_of(snapshots[s].path, options.option_sets[o],
                                     options.shard->count) == options.shard->index)
        items.push_back({s, o});
  std::vector<std::atomic<size_t>> unfinished(snapshots.size());
  for (const WorkItem& item : items) ++unfinished[item.snapshot];
  // Kept bytes of other shards' snapshots are not needed.
  for (size_t s = 0; s < snapshots.size(); ++s)
    if (unfinished[s] == 0 && contents[s]) contents[s]->buffer.reset();

  const BuildInfo build = build_info();
  const MachineInfo machine = machine_info();
  // Every shard lists the whole corpus, so that merged shards can be checked
  // to come from the same one.
  const RunHeader header{kVersion,
                         build.commit,
                         build.compiler,
                         build.flags,
                         machine.cpu,
                         machine.cores,
                         load_start,
                         date,
                         options.command,
                         options.jobs,
                         options.warmup,
                         options.iterations,
                         options.option_sets,
                         options.phases,
                         options.shard,
                         snapshots};

  std::expected<LineFile, ErrorChain> results = LineFile::create(options.output);
  if (!results) return std::unexpected(std::move(results.error()));
  if (auto written = results->write_line(header_record(header)); !written) return written;

  Progress progress(items.size(), options.progress, err);
  const size_t threads = std::min(options.jobs, std::max<size_t>(items.size(), 1));
  // Every thread schedules one phase at a time.
  const SchedulingOptions scheduling{.cpus = cpus_per_phase(usable_cpus(), threads)};
  RunState state{options,    snapshots, option_arguments, items,     contents,
                 unfinished, *results,  progress,         scheduling};
  if (threads <= 1) {
    work_catching(state);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    try {
      for (size_t t = 0; t < threads; ++t) workers.emplace_back([&state] { work_catching(state); });
    } catch (...) {
      // The threads started stop before the failure to start one goes up.
      state.stopped = true;
      throw;
    }
  }
  progress.close();
  if (state.exception) std::rethrow_exception(state.exception);
  if (state.write_error) return std::unexpected(std::move(*state.write_error));

  const RunSummary summary{
      state.phase_records, state.failures, load_averages(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  if (auto written = results->write_line(summary_record(summary)); !written) return written;
  if (auto closed = results->close(); !closed) return closed;
  failures = state.failures;

  if (options.save_baseline) {
    ProgramResult<std::filesystem::path> saved =
        save_baseline(*options.save_baseline, options.output);
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  return {};
}

}  // namespace

int run_bench(const RunOptions& options, std::FILE* err) {
  size_t failures = 0;
  const ProgramResult<void> done = run_all(options, failures, err);
  if (!done) return exit_status(done, err, err);
  return failures > 0 ? 1 : 0;
}

}  // namespace vexa
