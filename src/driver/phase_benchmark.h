#pragma once
// The benchmark of one selected phase: warm-up runs, timed runs with the
// schedule and its validation timed apart, the determinism check, the optional
// tile dump and the phase's report line.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "driver/arguments.h"
#include "result/physical_exchange_phase.h"
#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// Minimum, median, 95th percentile and maximum of a sorted duration list (ms).
struct DurationStatistics {
  double minimum = 0;
  double median = 0;
  double p95 = 0;
  double maximum = 0;
};

/// The value at the p-th percentile of `sorted` by the rank rule
/// rank = ceil(n * p / 100) clamped to 1..n.
double percentile(std::span<const double> sorted, unsigned p);

/// Statistics of an ascending, non-empty list.
DurationStatistics duration_statistics(std::span<const double> sorted);

/// True when the fields the determinism check compares are all equal.
bool same_scheduler_output(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b);

/// The report line of a phase (without its newline).
std::string report_line(const ExchangeScheduleProblem& scheduled, const PhysicalExchangePhase& result,
                        const DurationStatistics& schedule, double validation_median_ms);

/// The tile dump: activity lines, then the decoded program listing.
std::expected<std::string, ErrorChain> tile_dump(const ExchangeScheduleProblem& scheduled,
                                                 const PhysicalExchangePhase& result, size_t tile);

/// Runs the benchmark of one problem, writing the dump and report to `out`.
std::expected<void, ErrorChain> benchmark_phase(const Arguments& arguments, uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                std::FILE* out);

}  // namespace vexa
