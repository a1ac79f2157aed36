#pragma once
// The run of `vexa-explore` after the command line was accepted: load and
// check the snapshot exactly as vexa-tests does, select the phases, explore
// each and report it as it finishes, then write the best orders.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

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

/// How far a run got.
struct ExploreOutcome {
  RunEnd end = RunEnd::Completed;
  /// Phases selected.
  size_t selected = 0;
  /// Phases explored and reported.
  size_t explored = 0;
  /// How the search of the last phase explored ended.
  SearchEnd last_search = SearchEnd::Finished;
};

/// Explores every selected phase. Each phase's lines go to `out`, flushed
/// and checked, and its record to the `--json` file (created before the
/// first phase) as soon as it is finished; `--order-out` is written at the
/// end. The first failure ends the run. Once `interrupt` is set, the search
/// under way stops, its best schedule so far is finished and reported like
/// any other, the phases not yet explored are skipped and the files are
/// written. Progress goes to `err` only when `err` is a terminal.
[[nodiscard]] ProgramResult<ExploreOutcome> run_explore(const ExploreArguments& arguments,
                                                        std::FILE* out, std::FILE* err,
                                                        const std::atomic<bool>* interrupt);

/// What an interrupted run left undone, one line without "Error: ", e.g.
/// "interrupted: 3 of 10 phases explored, the last one's search cut short".
[[nodiscard]] std::string interruption_message(const ExploreOutcome& outcome);

/// `run_explore` with the first SIGINT caught, then the exit status: 0 on
/// success; 1 after writing "Error: " and the failure's long form on `err`;
/// 130 after an interrupt, with "Error: " and `interruption_message`.
[[nodiscard]] int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err);

}  // namespace vexa
