/*
 * Declares the options on a CLI11 parser that writes straight into an ExploreArguments, runs it,
 * and reduces the outcome to the filled struct or an exit status. The raw arguments are screened
 * for flags with values before parsing, and the worker count is checked after it. Both checks
 * throw the parser's own error types, so one handler prints every message. Options whose absence
 * matters are parsed into locals and copied over only when they were given.
 */
#include "explore/explore_arguments.h"

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <CLI/CLI.hpp>

#include "app/decimal_option.h"
#include "app/version.h"
#include "app/worker_limit.h"

namespace vexa {
namespace {

constexpr int kUsageExitStatus = 2;

// The parser lets a flag take a value equal to its own ("--select-widths=true")
// even with overrides disabled; a flag here takes none at all.
void refuse_flag_values(int argc, const char* const* argv,
                        std::initializer_list<const CLI::Option*> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows a bare "--" is positional, so a path that looks like a flag with a value is let
    // through.
    if (arg == "--") return;
    for (const CLI::Option* flag : flags) {
      const std::string name = "--" + flag->get_single_name();
      // The "=" is part of the comparison: without it the flag --summary would also refuse
      // --summary-json=s.jsonl.
      if (arg.starts_with(name + "=")) throw CLI::ArgumentMismatch::FlagOverride(name);
    }
  }
}

}  // namespace

// One declaration per option, as long as the list of them.
std::expected<ExploreArguments, int> parse_explore_arguments(int argc, const char* const* argv,
                                                             std::ostream& out, std::ostream& err) {
  // The parser keeps references to these fields and to the locals below, so they must outlive the
  // parse; an option not given leaves its field at the struct's default.
  ExploreArguments a;
  CLI::App app(kExploreDescription, "vexa-explore");
  // No option has a short form, the standard ones included.
  app.set_help_flag("--help", "Print this help message and exit");
  app.set_version_flag("--version", version_text("vexa-explore"));

  app.add_option("SNAPSHOT", a.snapshots,
                 "JSON snapshots written by vexa-trivial-test --export-exchange-schedule; a "
                 "folder stands for its *.json files at any depth")
      ->required()
      ->type_name("");
  // Each --phase takes exactly one value and repeats add up. In "--phase 2 c.json" the path
  // therefore stays a snapshot instead of being read as a second ID.
  app.add_option("--phase", a.phases,
                 "Restrict the exploration to these physical exchange phase IDs")
      ->type_name("ID")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(decimal<uint32_t>());
  // The default string is only help text; the value used comes from ExploreArguments, so the two
  // must be kept equal.
  CLI::Option* seconds =
      app.add_option("--seconds", a.seconds, "Search time per phase (not deterministic)")
          ->type_name("S")
          ->default_str("10")
          ->check(decimal<uint64_t>());
  uint64_t evaluations = 0;
  CLI::Option* counted =
      app.add_option("--evaluations", evaluations,
                     "Search evaluations per phase; the same seed and --jobs give the same result")
          ->type_name("N")
          ->check(decimal<uint64_t>());
  // Only options actually typed conflict, so the default of ten seconds does not get in the way of
  // --evaluations.
  seconds->excludes(counted);
  app.add_option("--jobs", a.jobs, "Search threads (default: every hardware thread)")
      ->type_name("N")
      ->check(decimal<size_t>());
  app.add_option("--seed", a.seed, "Seed of the search's pseudo-random draws")
      ->type_name("N")
      ->default_str("1")
      ->check(decimal<uint64_t>());
  CLI::Option* widths =
      app.add_flag("--select-widths", a.select_widths,
                   "Include the production comparison of ordinary and paired transfers")
          ->disable_flag_override();
  CLI::Option* first =
      app.add_flag("--first-iteration-only", a.first_iteration_only,
                   "Ignore sender addresses after the first Repeat iteration, as vexa-tests does")
          ->disable_flag_override();
  std::string order_out, json;
  CLI::Option* order = app.add_option("--order-out", order_out,
                                      "Write the best transfer order of every phase as JSON")
                           ->type_name("FILE");
  CLI::Option* records =
      app.add_option("--json", json, "Write one JSON record per phase (JSON Lines)")
          ->type_name("FILE");
  CLI::Option* summary =
      app.add_flag("--summary", a.summary,
                   "After the phases, print per phase shape the median improvement and gap, "
                   "the share proven optimal and what found the best schedules")
          ->disable_flag_override();
  std::string summary_json;
  CLI::Option* summary_records =
      app.add_option("--summary-json", summary_json, "Write the summary as JSON Lines")
          ->type_name("FILE");

  try {
    // Runs before the parse, and inside the try so that its exception is reported as a usage
    // error. It also wins over --help. A new flag has to be added to this list to be covered.
    refuse_flag_values(argc, argv, {widths, first, summary});
    app.parse(argc, argv);
    // Every worker holds the phase's working state: a count far past the
    // machine's threads is refused here, before a single one is built.
    if (std::optional<std::string> refused =
            check_worker_count(a.jobs, std::thread::hardware_concurrency()))
      throw CLI::ValidationError(*refused);
  } catch (const CLI::ParseError& e) {
    // The parser prints help and version on `out`, usage errors on `err`.
    const int status = app.exit(e, out, err);
    // The parser has a different nonzero code for each kind of error; they all become 2 here,
    // while help and version keep 0.
    return std::unexpected(status == 0 ? 0 : kUsageExitStatus);
  }
  // The count decides, not the value, since the local's initial 0 cannot tell an absent option
  // from a typed one.
  if (counted->count() > 0) a.evaluations = evaluations;
  if (order->count() > 0) a.order_out = order_out;
  if (records->count() > 0) a.json = json;
  if (summary_records->count() > 0) a.summary_json = summary_json;
  return a;
}

}  // namespace vexa
