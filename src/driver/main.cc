// vexa-tests: replays and validates production exchange scheduling on the
// phases of one snapshot file.

#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/arguments.h"
#include "app/program_main.h"
#include "driver/driver.h"
#include "driver/phase_report.h"
#include "scheduling/scheduling_options.h"
#include "support/usable_cpus.h"

int main(int argc, char** argv) {
  return vexa::run_program([&] {
    std::ostringstream shown;
    std::expected<vexa::Arguments, int> arguments =
        vexa::parse_arguments(argc, argv, shown, std::cerr);
    if (const int status = vexa::show_parser_output(shown); status != 0) return status;
    if (!arguments) return arguments.error();
    // One phase at a time: each is granted every CPU of the affinity mask
    // the process started with.
    const vexa::SchedulingOptions scheduling{.cpus = vexa::usable_cpus()};
    const vexa::PhaseStep step = [&scheduling](const vexa::Arguments& a, uint16_t tile_count,
                                               const vexa::ExchangeScheduleProblem& problem,
                                               std::FILE* out) {
      return vexa::benchmark_phase(a, scheduling, tile_count, problem, out);
    };
    return vexa::run_driver(*arguments, step, stdout, stderr);
  });
}
