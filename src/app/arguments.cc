/*
 * Turns the command line into an `Arguments` value, or into the exit status to end with. Each
 * option is bound to a field of a local `Arguments`, so parsing fills the result in place and a
 * failed parse discards it. Numeric values are checked as text by `decimal` before CLI11 converts
 * them.
 */
#include "app/arguments.h"

#include <charconv>
#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>

#include "app/decimal_option.h"
#include "app/flag_values.h"

namespace vexa {
namespace {

constexpr int kUsageExitStatus = 2;

}  // namespace

std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  Arguments a;
  CLI::App app(kDescription, "vexa-tests");
  // No option has a short form, the standard ones included.
  app.set_help_flag("--help", "Print this help message and exit");
  app.set_version_flag("--version", version_text("vexa-tests"));

  app.add_option("SNAPSHOT", a.snapshot,
                 "JSON snapshot written by vexa-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("");
  // Each `--phase` takes exactly one value and repeats accumulate: `--phase 3 --phase 5` gives {3,
  // 5}, while in `--phase 3 snap.json` the path stays positional.
  app.add_option("--phase", a.phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("PHASES")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(decimal<uint32_t>());
  // `default_str` only sets the help text; the effective default is the member initializer in
  // `Arguments`, so the two must agree.
  app.add_option("--warmup", a.warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("WARMUP")
      ->default_str("0")
      ->check(decimal<size_t>());
  app.add_option("--iterations", a.iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("ITERATIONS")
      ->default_str("1")
      ->check(decimal<size_t>());
  app.add_flag("--first-iteration-only", a.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the "
               "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking");
  app.add_flag("--select-widths", a.select_widths,
               "Include the production comparison of ordinary and paired transfers");
  app.add_flag("--replay-cache", a.replay_cache,
               "Populate the production recipe cache before timing, then measure replay");
  // Held apart from the optional field because 0 is a valid tile; only the option's count tells
  // whether it was given.
  size_t dump_tile = 0;
  CLI::Option* dump = app.add_option("--dump-tile", dump_tile,
                                     "Decode the generated exchange program for this logical tile")
                          ->type_name("DUMP_TILE")
                          ->check(decimal<size_t>());

  try {
    // Needs every option registered already, since flags are looked up in `app`.
    // `--replay-cache=false` throws an ArgumentMismatch, which is a ParseError and so is caught
    // below.
    parse_refusing_flag_values(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser prints help and version on `out`, usage errors on `err`.
    const int status = app.exit(e, out, err);
    // CLI11 has a different nonzero code for each kind of error; all collapse to one status.
    return std::unexpected(status == 0 ? 0 : kUsageExitStatus);
  }
  if (dump->count() > 0) a.dump_tile = dump_tile;
  return a;
}

}  // namespace vexa
