#pragma once
// The run of `vexa-explore` after the command line was accepted: load and
// check the snapshot exactly as vexa-tests does, select the phases, explore
// each and print its lines, then write the requested files.

#include <cstdio>

#include "app/program_result.h"
#include "explore/explore_arguments.h"

namespace vexa {

/// Explores every selected phase; the first failure ends the run. Progress
/// goes to `err` only when `err` is a terminal.
ProgramResult<void> run_explore(const ExploreArguments& arguments, std::FILE* out, std::FILE* err);

/// `run_explore`, then the exit status: 0 on success; 1 after writing
/// "Error: " and the failure's long form on `err`.
int explore_main(const ExploreArguments& arguments, std::FILE* out, std::FILE* err);

}  // namespace vexa
