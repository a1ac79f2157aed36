#pragma once
// The C600 fabric's size, shared by the topology and the snapshot rules.

#include <cstdint>

namespace vexa {

/// Number of tiles of the C600 layout.
inline constexpr uint16_t kC600TileCount = 1472;

}  // namespace vexa
