#pragma once
// The first schedule of a phase, by list scheduling: among the ready transfers
// (every predecessor placed) the one that can start earliest, then the one
// whose tiles carry the most remaining work, is placed next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "exchange/topology.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"
#include "scheduling/transfer_row_table.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// Places every transfer of `problem` greedily into a fresh schedule and sets
/// its horizon; returns the first placement error unchanged.
[[nodiscard]] LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    EncodingValidation validation);

/// `materialize_greedy_schedule_impl` that gives up between two placements
/// once `stop` is requested: nothing then, else the run's result. `rows`,
/// when given, holds the transfers' rows routed ahead.
[[nodiscard]] std::optional<LoweringResult<MaterializedSchedule>> materialize_greedy_schedule_until(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    EncodingValidation validation, const std::stop_token& stop,
    const TransferRowTable* rows = nullptr);

}  // namespace vexa
