#include "driver/phase_report.h"

#include <string>

#include "phase_run/phase_benchmark.h"

namespace vexa {

std::expected<void, ErrorChain> benchmark_phase(const Arguments& arguments, uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                std::FILE* out) {
  // The dump is printed when the first timed run made it: a run killed during
  // the later runs keeps it.
  const auto print_dump = [out](std::string_view dump) {
    std::fwrite(dump.data(), 1, dump.size(), out);
    std::fflush(out);
  };
  std::expected<PhaseMeasurement, ErrorChain> measured =
      measure_phase(arguments, tile_count, problem, print_dump);
  if (!measured) return std::unexpected(std::move(measured.error()));
  const std::string line = report_line(*measured) + '\n';
  std::fputs(line.c_str(), out);
  std::fflush(out);
  return {};
}

}  // namespace vexa
