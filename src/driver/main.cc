// vexa-tests: replays and validates production exchange scheduling on the
// phases of one snapshot file.

#include <cstdio>
#include <iostream>

#include "driver/arguments.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
  std::expected<vexa::Arguments, int> arguments =
      vexa::parse_arguments(argc, argv, std::cout, std::cerr);
  if (!arguments) return arguments.error();
  std::cout.flush();
  // Each selected phase is handed to the benchmark loop here; until the loop
  // is attached a phase produces no output.
  const vexa::PhaseStep step = [](const vexa::Arguments&, uint16_t,
                                  const vexa::ExchangeScheduleProblem&,
                                  std::FILE*) -> vexa::DriverResult<void> { return {}; };
  return vexa::run_driver(*arguments, step, stdout, stderr);
}
