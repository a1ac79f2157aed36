// vexa-tests: replays and validates production exchange scheduling on the
// phases of one snapshot file.

#include <cstdio>
#include <iostream>

#include "app/arguments.h"
#include "app/program_main.h"
#include "driver/driver.h"
#include "driver/phase_report.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::expected<vexa::Arguments, int> arguments =
        vexa::parse_arguments(argc, argv, std::cout, std::cerr);
    if (!arguments) return arguments.error();
    std::cout.flush();
    return vexa::run_driver(*arguments, vexa::benchmark_phase, stdout, stderr);
  });
}
