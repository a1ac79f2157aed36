// vexa-explore: brackets the best schedule of every exchange phase of a
// snapshot between lower bounds and a search for shorter schedules.

#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/program_main.h"
#include "explore/explore_arguments.h"
#include "explore/explore_run.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::ostringstream shown;
    std::expected<vexa::ExploreArguments, int> arguments =
        vexa::parse_explore_arguments(argc, argv, shown, std::cerr);
    if (const int status = vexa::show_parser_output(shown); status != 0) return status;
    if (!arguments) return arguments.error();
    return vexa::explore_main(*arguments, stdout, stderr);
  });
}
