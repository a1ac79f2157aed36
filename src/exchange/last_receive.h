#pragma once
// What a tile's previous receive left behind, so that the next receive on the
// tile can continue it (drop controls already in place) or must wait for it.

#include <cstdint>
#include <optional>

namespace vexa {

/// The previous-receive state of a tile.
struct LastReceive {
  /// Value & 0x3FFFF of the previous receive's paired format start.
  std::optional<uint32_t> format_value;
  /// Absolute cycle of the previous receive's paired format end.
  std::optional<uint32_t> format_end;
  /// Byte address just after the previous receive's data.
  std::optional<uint32_t> next_address;
  uint32_t source_ready = 0;
  uint32_t payload_ready = 0;
  bool paired = false;
  bool operator==(const LastReceive&) const = default;
};

}  // namespace vexa
