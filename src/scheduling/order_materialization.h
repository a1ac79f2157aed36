#pragma once
// Turns an explicit transfer order into a schedule: every transfer appended
// exactly in the given order at its earliest safe offset after its
// predecessors, then a trial encoding of every tile program.

#include <cstddef>
#include <cstdint>
#include <span>

#include "exchange/topology.h"
#include "snapshot/lowering_error.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"

namespace vexa {

/// Materializes `order`; fails with `Overflow` for a wrong length and with the
/// invariant "exchange order is not a topological permutation" at the first
/// entry that is out of range, repeated or ahead of a predecessor. The trial
/// encoding's failure (e.g. instruction alignment) is returned as well; on
/// success the builder stays usable.
[[nodiscard]] LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    std::span<const size_t> order, bool incremental);

}  // namespace vexa
