#pragma once
// The C600 fabric: its size and the physical id of every logical tile of its
// full layout, shared by the topology, the snapshot rules and the checks.

#include <cstdint>
#include <span>

namespace vexa {

/// Number of tiles of the C600 layout.
inline constexpr uint16_t kC600TileCount = 1472;

/// The 1472 physical ids of the C600 layout, indexed by logical tile:
/// computed when the program is built, so reading it costs nothing.
[[nodiscard]] std::span<const uint16_t, kC600TileCount> c600_layout();

}  // namespace vexa
