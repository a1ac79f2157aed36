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
#include "scheduling/physical_exchange_phase.h"
#include "scheduling/snapshot.h"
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

/// Durations a list has room for before the first timed run; a run of more
/// iterations grows its lists as it goes.
inline constexpr size_t kReservedDurations = 1024;

/// An empty list for the durations of `count` timed runs, with room for at
/// most `kReservedDurations` of them. Fails with "cannot hold {count} timed
/// durations" over the system's out-of-memory text when no list can ever hold
/// `count` or the room cannot be had.
std::expected<std::vector<double>, ErrorChain> duration_list(size_t count);

/// Appends `ms` to `list`, a list from `duration_list(count)`; fails as that
/// does when memory runs out.
std::expected<void, ErrorChain> record_duration(std::vector<double>& list, double ms,
                                                size_t count);

/// SipHash-1-3 over the program count, then every program's word count and words.
uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs);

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
