// vexa-bench: benchmarks vexa-tests' phase runs over a corpus of snapshots
// into result files, joins the files of shards, keeps named baselines, and
// runs the comparison of two result files.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <variant>

#include "app/program_main.h"
#include "app/program_result.h"
#include "bench/baselines.h"
#include "bench/bench_arguments.h"
#include "bench/bench_run.h"
#include "bench/comparison_script.h"
#include "bench/merge.h"
#include "bench/snapshot_listing.h"

namespace {

// Maps each alternative of the parsed command to its action through std::visit; each overload
// returns the process's exit status.
struct Dispatch {
  int operator()(const vexa::RunOptions& run) const { return vexa::run_bench(run, stderr); }
  int operator()(const vexa::MergeOptions& merge) const {
    return vexa::exit_status(vexa::merge_results(merge, stderr), stdout, stderr);
  }
  int operator()(const vexa::ListOptions& list) const {
    const vexa::ProgramResult<vexa::SnapshotsListed> listed =
        vexa::list_snapshots(list.paths, stdout);
    if (!listed) return vexa::exit_status(std::unexpected(listed.error()), stdout, stderr);
    const int status = vexa::exit_status({}, stdout, stderr);
    // The conditional spans the whole test: a nonzero status is kept, and a status of 0 becomes 1
    // when some snapshots failed to list.
    return status == 0 && *listed == vexa::SnapshotsListed::SomeFailed ? 1 : status;
  }
  int operator()(const vexa::BaselinesOptions&) const {
    return vexa::exit_status(vexa::list_baselines(stdout), stdout, stderr);
  }
  // exec_script comes back only with an error; on success the script has taken over the process,
  // and the exit status is the script's own.
  int operator()(const vexa::ScriptOptions& script) const {
    return vexa::exit_status(vexa::exec_script(script), stdout, stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::ostringstream shown;
    std::expected<vexa::BenchCommand, int> command =
        vexa::parse_bench_arguments(argc, argv, shown, std::cerr);
    // Whatever the parser wrote is shown before its result is examined, so the text appears even
    // when parsing ends the program. In that case the error already is the exit status.
    if (const int status = vexa::show_parser_output(shown); status != 0) return status;
    if (!command) return command.error();
    return std::visit(Dispatch{}, *command);
  });
}
