// vexa-timeline: schedules one exchange phase of a snapshot as vexa-tests does
// and writes an interactive HTML timeline of its activities.

#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/program_main.h"
#include "timeline/timeline_arguments.h"
#include "timeline/timeline_run.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::ostringstream shown;
    std::expected<vexa::TimelineArguments, int> arguments =
        vexa::parse_timeline_arguments(argc, argv, shown, std::cerr);
    if (const int status = vexa::show_parser_output(shown); status != 0) return status;
    if (!arguments) return arguments.error();
    return vexa::timeline_main(*arguments, stdout, stderr);
  });
}
