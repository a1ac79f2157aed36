// vexa-tests: replays and validates production exchange scheduling on the
// phases of one snapshot file.

#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/arguments.h"
#include "app/program_main.h"
#include "driver/driver.h"
#include "driver/phase_report.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::ostringstream shown;
    std::expected<vexa::Arguments, int> arguments =
        vexa::parse_arguments(argc, argv, shown, std::cerr);
    if (const int status = vexa::show_parser_output(shown); status != 0) return status;
    if (!arguments) return arguments.error();
    return vexa::run_driver(*arguments, vexa::benchmark_phase, stdout, stderr);
  });
}
