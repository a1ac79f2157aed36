#pragma once
// The run of `vexa-explore` after the command line was accepted: load and
// check each snapshot exactly as vexa-tests does, select the phases, explore
// each and report it as it finishes, then write the best orders and the
// summary.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/program_result.h"
#include "explore/explore_arguments.h"
#include "explore/order_search.h"

namespace vexa {

/// Whether a run went through every selected phase.
enum class RunEnd {
  Completed,
  /// Stopped early by an interrupt (SIGINT).
  Interrupted,
};

/// Whether the lines and records of a run name their snapshot.
enum class SnapshotNaming : uint8_t {
  /// One snapshot file: nothing names it.
  Unnamed,
  /// A corpus (several snapshots, or a folder): a "snapshot=PATH" line comes
  /// before each snapshot's lines, and each record starts with its "snapshot".
  Named,
};

/// The snapshots a run covers.
struct ExploreCorpus {
  /// Each snapshot file, in run order.
  std::vector<std::string> paths;
  SnapshotNaming naming = SnapshotNaming::Unnamed;
};

/// The snapshots of `given`: a folder stands for its `*.json` files at any
/// depth, in sorted order, as for vexa-bench run; a run names its snapshots
/// when it was given more than one path or a folder.
[[nodiscard]] ExploreCorpus explore_corpus(const std::vector<std::string>& given);

/// Why `corpus` cannot be explored with `arguments`, a usage error, or
/// nothing: "no snapshot (*.json) found in PATH, PATH" for an empty corpus,
/// "--order-out needs a single snapshot file" for a named one.
[[nodiscard]] std::optional<std::string> refuse_corpus(const ExploreCorpus& corpus,
                                                       const ExploreArguments& arguments);

/// How far a run got.
struct ExploreOutcome {
  RunEnd end = RunEnd::Completed;
  SnapshotNaming naming = SnapshotNaming::Unnamed;
  /// Snapshots of the corpus.
  size_t snapshots = 0;
  /// Snapshots whose every selected phase was explored and reported.
  size_t finished_snapshots = 0;
  /// The snapshots that failed, in run order (a named run goes on past them).
  std::vector<std::string> failed_snapshots;
  /// Phases selected.
  size_t selected = 0;
  /// Phases explored and reported.
  size_t explored = 0;
  /// How the search of the last phase explored ended.
  SearchEnd last_search = SearchEnd::Finished;
};

/// Explores every selected phase of every snapshot of `corpus`. Each phase's
/// lines go to `out`, flushed and checked, and its record to the `--json`
/// file (created before the first phase) as soon as it is finished;
/// `--order-out` is written at the end, then the summary (on `out` with
/// `--summary`, into `--summary-json`) over the phases explored. A failure
/// to write ends the run. A snapshot that cannot be loaded, lacks a selected
/// phase or fails a phase ends the run of one unnamed snapshot (the summary
/// still made); in a named run it is told on `err` as one line
/// ("vexa-explore: PATH: outer: cause"), its other phases are skipped and the
/// run goes on. Once `interrupt` is set, the search under way stops, its best
/// schedule so far is finished and reported like any other, the phases not
/// yet explored are skipped and the files and summary are written. Progress
/// goes to `err` only when `err` is a terminal.
[[nodiscard]] ProgramResult<ExploreOutcome> run_explore(const ExploreArguments& arguments,
                                                        const ExploreCorpus& corpus, std::FILE* out,
                                                        std::FILE* err,
                                                        const std::atomic<bool>* interrupt);

/// What an interrupted run left undone, one line without "Error: ", e.g.
/// "interrupted: 3 of 10 phases explored, the last one's search cut short";
/// for a named run "interrupted: 2 of 5 snapshots and 17 phases explored, the
/// last phase's search cut short", and "; 1 snapshot failed: PATH" when some did.
[[nodiscard]] std::string interruption_message(const ExploreOutcome& outcome);

/// What a named run whose snapshots failed reports, without "Error: ", e.g.
/// "2 of 12 snapshots failed: c/a.json, c/b.json".
[[nodiscard]] std::string failed_snapshots_message(const ExploreOutcome& outcome);

/// The corpus of the arguments, refused with "Error: " and the reason and
/// status 2 by `refuse_corpus`; else `run_explore` with the first SIGINT
/// caught, then the exit status: 0 on success; 1 after writing "Error: " and
/// the failure's long form on `err`, or `failed_snapshots_message` when
/// snapshots failed; 130 after an interrupt, with "Error: " and
/// `interruption_message`.
[[nodiscard]] int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err);

}  // namespace vexa
