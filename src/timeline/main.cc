// vexa-timeline: schedules one exchange phase of a snapshot as vexa-tests does
// and writes an interactive HTML timeline of its activities.

#include <cstdio>
#include <iostream>

#include "app/program_main.h"
#include "timeline/timeline_arguments.h"
#include "timeline/timeline_run.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::expected<vexa::TimelineArguments, int> arguments =
        vexa::parse_timeline_arguments(argc, argv, std::cout, std::cerr);
    if (!arguments) return arguments.error();
    std::cout.flush();
    return vexa::timeline_main(*arguments, stdout, stderr);
  });
}
