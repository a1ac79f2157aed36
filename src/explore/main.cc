// vexa-explore: brackets the best schedule of every exchange phase of a
// snapshot between lower bounds and a search for shorter schedules.

#include <cstdio>
#include <iostream>

#include "app/program_main.h"
#include "explore/explore_arguments.h"
#include "explore/explore_run.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::expected<vexa::ExploreArguments, int> arguments =
        vexa::parse_explore_arguments(argc, argv, std::cout, std::cerr);
    if (!arguments) return arguments.error();
    std::cout.flush();
    return vexa::explore_main(*arguments, stdout, stderr);
  });
}
