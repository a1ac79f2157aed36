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
#include "app/snapshot_discovery.h"
#include "app/snapshot_loading.h"
#include "app/version.h"
#include "bench/baselines.h"
#include "bench/build_info.h"
#include "bench/instruction_counter.h"
#include "bench/machine.h"
#include "bench/machine_reference.h"
#include "bench/option_set.h"
#include "bench/progress.h"
#include "bench/records.h"
#include "bench/reference_process.h"
#include "bench/shard.h"
#include "bench/snapshot_digest.h"
#include "phase_run/phase_benchmark.h"
#include "scheduling/scheduling_options.h"
#include "support/line_file.h"
#include "support/try.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

// An empty corpus is a mistake in the command line, not a failed run.
constexpr int kEmptyCorpusStatus = 2;

// One snapshot under one option set: the unit of work of a thread, once per round.
struct WorkItem {
  size_t snapshot = 0;  // index into the header's snapshots
  // Indexes both the options' option_sets and option_arguments, which are kept in the same order.
  size_t option_set = 0;
};

// One phase of a work item, gathered over the rounds until its record is written.
struct PhaseProgress {
  uint32_t phase = 0;
  bool failed = false;
  PhaseReportFields fields{};
  // The first round's output: every later round must schedule the same.
  std::optional<SchedulerOutputDigest> output{};
  PhaseSamples samples{};
};

// What a work item has done in the rounds so far.
struct ItemProgress {
  // A failure of the whole snapshot ends the item for every later round.
  bool failed = false;
  bool selected = false;
  std::vector<PhaseProgress> phases{};
};

// What every thread shares.
struct RunState {
  const RunOptions& options;
  const std::vector<SnapshotEntry>& snapshots;
  const std::vector<Arguments>& option_arguments;
  const std::vector<WorkItem>& items;
  std::vector<ItemProgress>& done;
  // Each snapshot's bytes as read for its digest: what its items parse.
  std::vector<std::expected<SnapshotBytes, ErrorChain>>& contents;
  // Item rounds of each snapshot not yet finished: the last one frees its bytes.
  std::vector<std::atomic<size_t>>& unfinished;
  LineFile& results;
  Progress& progress;
  ReferenceProcess& reference;
  // What each phase is granted: its share of the CPUs beside the others
  // running at once.
  const SchedulingOptions scheduling;
  // The round being run, from 0.
  size_t round = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> phase_records{0};
  std::atomic<size_t> failures{0};
  // Set by a failed write, a lost reference helper or counter, or an
  // exception: every thread stops.
  std::atomic<bool> stopped{false};
  std::mutex error_lock{};
  std::optional<ErrorChain> run_error{};
  std::exception_ptr exception{};
};

void stop_with(RunState& state, ErrorChain error) {
  const std::lock_guard<std::mutex> held(state.error_lock);
  if (!state.run_error) state.run_error = std::move(error);
  state.stopped = true;
}

void write_record(RunState& state, const std::string& record) {
  std::expected<void, ErrorChain> written = state.results.write_line(record);
  if (!written) stop_with(state, std::move(written.error()));
}

// "vexa-bench run: c/a.json phase 3 with options "--select-widths": outer: cause",
// on one line whatever the messages hold.
[[nodiscard]] std::string failure_line(const RecordSubject& subject, const ErrorChain& error) {
  std::string line = "vexa-bench run: " + subject.snapshot;
  if (subject.phase) line += fmt::format(" phase {}", *subject.phase);
  if (!subject.options.empty()) line += fmt::format(" with options \"{}\"", subject.options);
  for (const std::string& message : error.messages()) line += ": " + message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

void record_failure(RunState& state, const RecordSubject& subject, const ErrorChain& error) {
  ++state.failures;
  state.progress.note(failure_line(subject, error));
  write_record(state, failure_record(subject, error.long_form()));
}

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

// Timed runs of a phase in round `round` (from 0) of `rounds`: an equal
// share, the remainder spread over the first rounds.
[[nodiscard]] size_t runs_in_round(size_t iterations, size_t rounds, size_t round) {
  return iterations / rounds + (round < iterations % rounds ? 1 : 0);
}

// Adds the timed runs of a phase's share of round `round` (counted from 0)
// to its samples.
void add_samples(PhaseSamples& samples, const PhaseMeasurement& measured, size_t runs,
                 size_t round) {
  samples.schedule_codegen_ms.insert(samples.schedule_codegen_ms.end(),
                                     measured.schedule_codegen_ms.begin(),
                                     measured.schedule_codegen_ms.end());
  samples.validation_ms.insert(samples.validation_ms.end(), measured.validation_ms.begin(),
                               measured.validation_ms.end());
  samples.rounds.insert(samples.rounds.end(), runs, round + 1);
}

// Runs one phase's share of the round. A failing phase is recorded and left
// out of the later rounds; its last round writes its record.
void run_phase(RunState& state, Arguments& arguments, uint16_t tile_count,
               const ExchangeScheduleProblem& problem, RecordSubject& subject,
               PhaseProgress& phase) {
  const InstructionSource counter = state.options.counter;
  const size_t runs = runs_in_round(state.options.iterations, state.options.rounds, state.round);
  arguments.iterations = runs;
  subject.phase = phase.phase;
  // Set by the hooks, which cannot fail the measurement themselves.
  std::optional<ErrorChain> hook_error;
  // One reference sample right before each timed run: both see the machine
  // as it is at that moment. Then counting starts, so that it counts the
  // timed run alone.
  const auto before = [&] {
    if (hook_error) return;
    if (phase.samples.reference_ms.size() < kReferenceSamplesAtMost) {
      std::expected<double, ErrorChain> ms = state.reference.sample();
      if (!ms) {
        hook_error = std::move(ms.error());
        return;
      }
      phase.samples.reference_ms.push_back(*ms);
    }
    if (auto started = start_counting(counter); !started) hook_error = std::move(started.error());
  };
  const auto after = [&] {
    if (hook_error || counter == InstructionSource::None) return;
    std::expected<uint64_t, ErrorChain> counted = stop_counting(counter);
    if (!counted) {
      hook_error = std::move(counted.error());
      return;
    }
    if (!phase.samples.instructions) phase.samples.instructions.emplace();
    phase.samples.instructions->push_back(*counted);
  };
  std::expected<PhaseMeasurement, ErrorChain> measured =
      measure_phase(arguments, tile_count, problem, state.scheduling, {}, before, after);
  if (hook_error) return stop_with(state, std::move(*hook_error));
  if (!measured) {
    phase.failed = true;
    return record_failure(state, subject, measured.error());
  }
  const SchedulerOutputDigest output = scheduler_output_digest(measured->result);
  if (phase.output && *phase.output != output) {
    phase.failed = true;
    return record_failure(
        state, subject,
        ErrorChain(fmt::format("phase {} scheduler/codegen output changed between identical runs",
                               phase.phase)));
  }
  phase.output = output;
  phase.fields = measured->fields;
  add_samples(phase.samples, *measured, runs, state.round);
  if (state.round + 1 < state.options.rounds) return;
  ++state.phase_records;
  write_record(state, phase_record(subject, phase.fields, phase.samples));
  phase.samples = {};
}

// Benchmarks the round's share of every selected phase of one snapshot under
// one option set. The snapshot is parsed again in every round, so that no
// parsed snapshot is kept between rounds.
void run_item(RunState& state, size_t index) {
  const WorkItem& item = state.items[index];
  ItemProgress& done = state.done[index];
  if (done.failed) return;
  const SnapshotEntry& entry = state.snapshots[item.snapshot];
  RecordSubject subject{entry.path, entry.sha256, std::nullopt,
                        state.options.option_sets[item.option_set]};
  const auto failed = [&](const ErrorChain& error) {
    done.failed = true;
    record_failure(state, subject, error);
  };
  const std::expected<SnapshotBytes, ErrorChain>& kept = state.contents[item.snapshot];
  if (!kept) return failed(kept.error());
  std::optional<std::expected<SnapshotBytes, ErrorChain>> again;
  if (!kept->buffer) {
    again = read_again(entry);
    if (!*again) return failed(again->error());
  }
  const SnapshotBytes& bytes = again ? **again : *kept;
  std::expected<ExchangeScheduleSnapshot, ErrorChain> snapshot = parse_snapshot(entry.path, bytes);
  again.reset();
  if (!snapshot) return failed(snapshot.error());

  Arguments arguments = state.option_arguments[item.option_set];
  arguments.snapshot = entry.path;
  // Warm-up runs come before a phase's first timed run only.
  arguments.warmup = state.round == 0 ? state.options.warmup : 0;
  arguments.phases = state.options.phases;
  if (arguments.first_iteration_only) keep_first_iteration(*snapshot);
  std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> selected =
      select_phases(*snapshot, arguments.phases);
  if (!selected) return failed(selected.error());
  if (!done.selected) {
    for (const ExchangeScheduleProblem* problem : *selected)
      done.phases.push_back({.phase = problem->phase});
    done.selected = true;
  }
  // The same bytes select the same phases in every round.
  for (size_t k = 0; k < selected->size() && k < done.phases.size(); ++k) {
    if (state.stopped) return;
    if (done.phases[k].failed) continue;
    run_phase(state, arguments, snapshot->tile_count, *(*selected)[k], subject, done.phases[k]);
  }
}

void work(RunState& state) {
  for (size_t i; !state.stopped && (i = state.next++) < state.items.size();) {
    const WorkItem& item = state.items[i];
    run_item(state, i);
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

// The arguments of every option set, which the command-line parser has
// accepted already.
[[nodiscard]] ProgramResult<std::vector<Arguments>> option_set_arguments(
    const RunOptions& options) {
  std::vector<Arguments> option_arguments;
  for (const std::string& set : options.option_sets) {
    std::expected<Arguments, std::string> parsed = parse_option_set(set);
    if (!parsed) return std::unexpected(ErrorChain(parsed.error()));
    option_arguments.push_back(std::move(*parsed));
  }
  return option_arguments;
}

// Results are only ever recorded under the digest of the bytes they were
// parsed from. A pipe or a device can be read only once: its bytes are
// kept until its last item. A regular file is digested now and read again
// for each item, which checks the digest once more, so that memory does not
// grow with the corpus and a file changed during the run is a failure.
void read_corpus(const std::vector<std::string>& paths,
                 std::vector<std::expected<SnapshotBytes, ErrorChain>>& contents,
                 std::vector<SnapshotEntry>& snapshots) {
  contents.reserve(paths.size());
  snapshots.reserve(paths.size());
  for (const std::string& path : paths) {
    contents.push_back(read_snapshot_file(path));
    snapshots.push_back(snapshot_entry(path, contents.back()));
    struct stat status {};
    if (contents.back() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      contents.back()->buffer.reset();
  }
}

// Every snapshot under every option set, of this shard alone when the run
// is one.
[[nodiscard]] std::vector<WorkItem> work_items(const RunOptions& options,
                                               const std::vector<SnapshotEntry>& snapshots) {
  std::vector<ShardItem> pairs;
  for (const SnapshotEntry& snapshot : snapshots)
    for (const std::string& set : options.option_sets)
      pairs.push_back({snapshot.path, set, snapshot.size});
  const std::vector<size_t> pair_shards =
      assign_shards(pairs, options.shard ? options.shard->count : 1);
  std::vector<WorkItem> items;
  for (size_t s = 0; s < snapshots.size(); ++s)
    for (size_t o = 0; o < options.option_sets.size(); ++o)
      if (!options.shard || pair_shards[s * options.option_sets.size() + o] == options.shard->index)
        items.push_back({s, o});
  return items;
}

// The result file's first record. Every shard lists the whole corpus, so
// that merged shards can be checked to come from the same one.
[[nodiscard]] RunHeader run_header(const RunOptions& options,
                                   const std::vector<SnapshotEntry>& snapshots,
                                   const std::array<double, 3>& load_start, const std::string& date,
                                   const ReferenceProcess& reference) {
  const BuildInfo build = build_info();
  const MachineInfo machine = machine_info();
  return RunHeader{.version = kVersion,
                   .commit = build.commit,
                   .dirty = build.dirty,
                   .compiler = build.compiler,
                   .flags = build.flags,
                   .build_type = build.build_type,
                   .allocator = build.allocator,
                   .cpu = machine.cpu,
                   .cores = machine.cores,
                   .load_start = load_start,
                   .date = date,
                   .command = options.command,
                   .jobs = options.jobs,
                   .warmup = options.warmup,
                   .iterations = options.iterations,
                   .rounds = options.rounds,
                   .counter = instruction_source_name(options.counter),
                   .reference_version = reference.version(),
                   .option_sets = options.option_sets,
                   .phases = options.phases,
                   .shard = options.shard,
                   .snapshots = snapshots};
}

// Round by round through the whole corpus, so that every phase's timed
// runs are spread over the run's whole time.
void run_rounds(RunState& state, size_t threads) {
  for (size_t round = 0; round < state.options.rounds && !state.stopped; ++round) {
    state.round = round;
    state.next = 0;
    if (threads <= 1) {
      work_catching(state);
      continue;
    }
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
}

[[nodiscard]] ProgramResult<void> run_all(const RunOptions& options,
                                          const std::vector<std::string>& paths, size_t& failures,
                                          std::FILE* err) {
  // Clock and load are read before any other work, so elapsed time includes finding and digesting
  // the snapshots, and the starting load is free of the run's own.
  const auto started = std::chrono::steady_clock::now();
  const std::array<double, 3> load_start = load_averages();
  const std::string date = utc_now();

  VEXA_TRY(std::vector<Arguments> option_arguments, option_set_arguments(options));
  std::vector<std::expected<SnapshotBytes, ErrorChain>> contents;
  std::vector<SnapshotEntry> snapshots;
  read_corpus(paths, contents, snapshots);
  std::vector<WorkItem> items = work_items(options, snapshots);
  std::vector<std::atomic<size_t>> unfinished(snapshots.size());
  for (const WorkItem& item : items) unfinished[item.snapshot] += options.rounds;
  // Kept bytes of other shards' snapshots are not needed.
  for (size_t s = 0; s < snapshots.size(); ++s)
    if (unfinished[s] == 0 && contents[s]) contents[s]->buffer.reset();

  // Started before the result file is made: without its helper the run cannot be timed.
  VEXA_TRY(ReferenceProcess reference, ReferenceProcess::start());
  const RunHeader header = run_header(options, snapshots, load_start, date, reference);
  VEXA_TRY(LineFile results, LineFile::create(options.output));
  VEXA_TRY_VOID(results.write_line(header_record(header)));

  Progress progress(items.size() * options.rounds, options.progress, err);
  const size_t threads = std::min(options.jobs, std::max<size_t>(items.size(), 1));
  // Every thread schedules one phase at a time.
  const SchedulingOptions scheduling{.cpus = cpus_per_phase(usable_cpus(), threads)};
  std::vector<ItemProgress> done(items.size());
  RunState state{options,    snapshots, option_arguments, items,     done,      contents,
                 unfinished, results,   progress,         reference, scheduling};
  run_rounds(state, threads);
  progress.close();
  if (state.exception) std::rethrow_exception(state.exception);
  if (state.run_error) return std::unexpected(std::move(*state.run_error));

  const RunSummary summary{
      state.phase_records, state.failures, load_averages(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  VEXA_TRY_VOID(results.write_line(summary_record(summary)));
  VEXA_TRY_VOID(results.close());
  failures = state.failures;

  if (options.save_baseline) VEXA_TRY_VOID(save_baseline(*options.save_baseline, options.output));
  return {};
}

}  // namespace

int run_bench(const RunOptions& options, std::FILE* err) {
  const std::vector<std::string> paths = find_snapshots(options.paths);
  if (paths.empty()) {
    std::string folders;
    for (const std::string& path : options.paths) folders += (folders.empty() ? "" : ", ") + path;
    fmt::print(err, "Error: no snapshot (*.json) found in {}\n", folders);
    return kEmptyCorpusStatus;
  }
  if (options.counter == InstructionSource::Callgrind && !running_under_valgrind()) {
    // The same command again, counted by callgrind.
    const std::vector<std::string> arguments(options.command.begin() + 1, options.command.end());
    const std::expected<int, ErrorChain> status = run_under_callgrind(arguments);
    if (!status) return exit_status(std::unexpected(status.error()), err, err);
    return *status;
  }
  if (auto usable = check_instruction_source(options.counter); !usable)
    return exit_status(std::unexpected(std::move(usable.error())), err, err);
  size_t failures = 0;
  const ProgramResult<void> done = run_all(options, paths, failures, err);
  if (!done) return exit_status(done, err, err);
  return failures > 0 ? 1 : 0;
}

}  // namespace vexa
