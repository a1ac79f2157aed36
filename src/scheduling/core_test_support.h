#pragma once
// Small phases for the scheduling tests, written as transfers.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "scheduling/pending_transfer.h"
#include "scheduling/snapshot.h"

namespace vexa::testing_support {

/// A Word32 transfer from `source` (at `source_address`) to (tile, address) pairs.
inline ExchangeScheduleTransfer transfer(
    uint16_t source, uint32_t source_address,
    std::initializer_list<ExchangeScheduleDestination> destinations, uint32_t words,
    ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return ExchangeScheduleTransfer{source, {source_address}, destinations, words, width};
}

/// The pending form of a problem that is known to be valid.
inline std::vector<PendingTransfer> pending(const ExchangeScheduleProblem& problem,
                                            uint16_t tile_count) {
  return pending_from_problem(problem, tile_count).value();
}

}  // namespace vexa::testing_support
