#pragma once
// Pair partners of the logical tiles of a phase, as the C600 fabric prefix of
// the snapshot's tile count finds them.

#include <cstdint>
#include <vector>

#include "exchange/exchange_error.h"

namespace vexa {

/// Per logical tile below `tile_count`: the partner `Topology::paired_logical`
/// gives on the first `tile_count` tiles of the C600 layout, or its error.
std::vector<ExchangeResult<uint16_t>> c600_pair_partners(uint16_t tile_count);

}  // namespace vexa
