#include "timeline/timeline_arguments.h"

#include <charconv>
#include <cstdint>
#include <ostream>

#include <CLI/CLI.hpp>

#include "driver/arguments.h"

namespace vexa {
namespace {

constexpr int kUsageExitStatus = 2;

// The phase is plain decimal digits that fit 32 bits, as `vexa-tests` takes
// it; the parser's own conversion would also take signs, hexadecimal, octal
// and leading spaces.
CLI::Validator decimal_u32() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        const bool digits_only =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits_only || error != std::errc() || stop != end)
          return "value " + text + " is not a decimal integer in 0..4294967295";
        return {};
      },
      "", "decimal");
}

}  // namespace

std::expected<TimelineArguments, int> parse_timeline_arguments(int argc, const char* const* argv,
                                                               std::ostream& out,
                                                               std::ostream& err) {
  TimelineArguments a;
  CLI::App app(kTimelineDescription, "vexa-timeline");
  // Only the output file has a short form; the standard options have none.
  app.set_help_flag("--help", "Print this help message and exit");
  app.set_version_flag("--version", std::string("vexa-timeline ") + kVersion);

  app.add_option("SNAPSHOT", a.snapshot,
                 "JSON snapshot written by vexa-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("");
  app.add_option("--phase", a.phase, "The physical exchange phase ID to draw")
      ->type_name("ID")
      ->required()
      ->check(decimal_u32());
  app.add_flag("--select-widths", a.select_widths,
               "Include the production comparison of ordinary and paired transfers");
  app.add_flag("--first-iteration-only", a.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the "
               "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking");
  app.add_option("-o,--output", a.output, "The HTML file to write")
      ->type_name("FILE.html")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser prints help and version on `out`, usage errors on `err`.
    const int status = app.exit(e, out, err);
    return std::unexpected(status == 0 ? 0 : kUsageExitStatus);
  }
  return a;
}

}  // namespace vexa
