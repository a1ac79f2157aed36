#pragma once
// Which problems of the snapshot the run processes.

#include <cstdint>
#include <expected>
#include <vector>

#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// The problems named by `phases` (all when empty), in snapshot order. Fails
/// with "--phase contains a duplicate phase ID" when an identifier repeats,
/// then with "snapshot does not contain phase {id}" for the smallest missing one.
[[nodiscard]] std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> select_phases(
    const ExchangeScheduleSnapshot& snapshot, const std::vector<uint32_t>& phases);

}  // namespace vexa
