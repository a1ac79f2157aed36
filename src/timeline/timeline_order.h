#pragma once
// The transfer order file of `vexa-explore --order-out`: one object
// {"phase": ID, "order": [transfer indices]} or an array of such objects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/program_result.h"

namespace vexa {

/// The order of `phase` in the order file at `path`. Fails with the context
/// "open {path}" or "parse {path}" over the cause, or with "{path} holds no
/// order for phase {phase}".
ProgramResult<std::vector<size_t>> read_phase_order(const std::string& path, uint32_t phase);

}  // namespace vexa
