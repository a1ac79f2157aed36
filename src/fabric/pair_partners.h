#pragma once
// Pair partners of the logical tiles of a phase, as the C600 fabric prefix of
// the snapshot's tile count finds them: the independent schedule check uses
// this instead of the code generator's topology.

#include <cstdint>
#include <vector>

#include "fabric/exchange_error.h"

namespace vexa {

/// Per logical tile below `tile_count`: the logical tile whose physical id
/// (on the first `tile_count` tiles of the C600 layout) differs in bit 1, or
/// `Tile(logical)` when there is none or the tile lies past the layout.
[[nodiscard]] std::vector<ExchangeResult<uint16_t>> c600_pair_partners(uint16_t tile_count);

}  // namespace vexa
