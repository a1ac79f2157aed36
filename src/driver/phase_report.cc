#include "driver/phase_report.h"

#include <string>

#include "phase_run/phase_benchmark.h"
#include "support/output_stream.h"
#include "support/try.h"

namespace vexa {

std::expected<void, ErrorChain> benchmark_phase(const Arguments& arguments,
                                                const SchedulingOptions& scheduling,
                                                uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                std::FILE* out) {
  // The dump is printed when the first timed run made it: a run killed during
  // the later runs keeps it. A dump that cannot be written fails the phase
  // once its runs are done.
  std::expected<void, ErrorChain> dumped;
  const auto print_dump = [out, &dumped](std::string_view dump) {
    if (!dumped) return;
    dumped = write_output(out, dump);
    if (dumped) dumped = flush_output(out);
  };
  VEXA_TRY(const PhaseMeasurement& measured,
           measure_phase(arguments, tile_count, problem, scheduling, print_dump));
  if (!dumped) return dumped;
  return write_output(out, report_line(measured) + '\n');
}

}  // namespace vexa
