/*
 * Turns the command line into a TimelineArguments value or an exit status. The options are bound
 * to fields of a local struct, parsing fills that struct, and it is returned only when no
 * ParseError was thrown. Help and version requests leave by the same error path as mistakes and
 * are told apart by the status the parser gives them.
 */
#include "timeline/timeline_arguments.h"

#include <charconv>
#include <cstdint>
#include <ostream>

#include <CLI/CLI.hpp>

#include "app/decimal_option.h"
#include "app/flag_values.h"
#include "app/version.h"

namespace vexa {
namespace {

constexpr int kUsageExitStatus = 2;

}  // namespace

std::expected<TimelineArguments, int> parse_timeline_arguments(int argc, const char* const* argv,
                                                               std::ostream& out,
                                                               std::ostream& err) {
  TimelineArguments a;
  CLI::App app(kTimelineDescription, "vexa-timeline");
  // Only the output file has a short form; the standard options have none.
  app.set_help_flag("--help", "Print this help message and exit");
  app.set_version_flag("--version", version_text("vexa-timeline"));

  app.add_option("SNAPSHOT", a.snapshot,
                 "JSON snapshot written by vexa-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("");
  app.add_option("--phase", a.phase, "The physical exchange phase ID to draw")
      ->type_name("ID")
      ->required()
      ->check(decimal<uint32_t>());
  app.add_flag("--select-widths", a.select_widths,
               "Include the production comparison of ordinary and paired transfers");
  app.add_flag("--first-iteration-only", a.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the "
               "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking");
  app.add_option("-o,--output", a.output, "The HTML file to write")
      ->type_name("FILE.html")
      ->required();
  std::string order;
  CLI::Option* order_option =
      app.add_option("--order", order,
                     "Draw the schedule of the phase's transfer order in this vexa-explore "
                     "--order-out file")
          ->type_name("FILE");

  try {
    parse_refusing_flag_values(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser prints help and version on `out`, usage errors on `err`.
    const int status = app.exit(e, out, err);
    // A ParseError also stands for help and version, whose status is 0. CLI11 has different
    // nonzero codes for different kinds of mistake, and all of them become 2 here.
    return std::unexpected(status == 0 ? 0 : kUsageExitStatus);
  }
  // The count tells an option that was given from one left out, so without --order the field stays
  // nullopt.
  if (order_option->count() > 0) a.order = order;
  return a;
}

}  // namespace vexa
