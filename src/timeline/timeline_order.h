#pragma once
// The transfer order file of `vexa-explore --order-out`: one object
// {"phase": ID, "order": [transfer indices]} or an array of such objects.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/program_result.h"

namespace vexa {

/// The order of `phase` in the order file at `path`. Fails with the context
/// "open {path}" or "parse {path}" over the cause, or with "{path} holds no
/// order for phase {phase}".
[[nodiscard]] ProgramResult<std::vector<size_t>> read_phase_order(const std::string& path,
                                                                  uint32_t phase);

/// Checks that `order`, read from the order file at `path`, names each of
/// the `transfer_count` transfers of `phase` once, so that the scheduler only
/// ever sees a permutation. Fails with "order {path} has {n} transfer ids;
/// phase {phase} has {count} transfers", "order {path}: transfer id {id} is
/// out of range (phase {phase} has {count} transfers)" or "order {path}:
/// transfer id {id} appears twice" (or "{k} times"), for the first such id.
[[nodiscard]] ProgramResult<void> check_phase_order(const std::string& path, uint32_t phase,
                                                    std::span<const size_t> order,
                                                    size_t transfer_count);

}  // namespace vexa
