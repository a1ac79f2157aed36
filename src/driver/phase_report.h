#pragma once
// The phase step of `vexa-tests`: the benchmark of one phase, printed as its
// tile dump (when asked for) and its report line.

#include <cstdint>
#include <cstdio>
#include <expected>

#include "app/arguments.h"
#include "scheduling/scheduling_options.h"
#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// Runs the benchmark of one problem under `scheduling`, writing the dump
/// and the report line to `out`, each flushed as soon as it is written.
[[nodiscard]] std::expected<void, ErrorChain> benchmark_phase(
    const Arguments& arguments, const SchedulingOptions& scheduling, uint16_t tile_count,
    const ExchangeScheduleProblem& problem, std::FILE* out);

}  // namespace vexa
