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

/// The greedy schedule of a phase, given its inputs: every transfer of
/// `phase` placed greedily into a fresh schedule, its horizon set, with no
/// alignment retry (the pipeline adds that); returns the first placement
/// error unchanged.
[[nodiscard]] LoweringResult<MaterializedSchedule> greedy_schedule(const PhaseInputs& phase,
                                                                   EncodingValidation validation);

/// `greedy_schedule` that gives up between two placements once `stop` is
/// requested: nothing then, else the run's result.
[[nodiscard]] std::optional<LoweringResult<MaterializedSchedule>> greedy_schedule_until(
    const PhaseInputs& phase, EncodingValidation validation, const std::stop_token& stop);

}  // namespace vexa
