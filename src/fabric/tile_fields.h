#pragma once
// The fields of a physical tile id and what follows from them: how long a
// word takes from a sender to a receiver's incoming multiplexer and which way
// a sender drives its data.

#include <cstdint>

namespace vexa {

/// Fields of a physical tile id.
namespace fabric {
/// Fabric row, 0..=22 on C600.
[[nodiscard]] constexpr int32_t row(uint16_t v) { return (v >> 6) & 0x1F; }
/// Column group, 0..=15.
[[nodiscard]] constexpr int32_t column(uint16_t v) { return (v >> 2) & 0xF; }
/// Which tile of its tile pair.
[[nodiscard]] constexpr int32_t pair(uint16_t v) { return (v >> 1) & 1; }
/// Side of the column group.
[[nodiscard]] constexpr int32_t side(uint16_t v) { return v & 1; }
/// Half of the fabric the column lies in.
[[nodiscard]] constexpr int32_t half(uint16_t v) { return column(v) >> 3; }
/// The column folded onto the first half: 15 - column in the second half.
[[nodiscard]] constexpr int32_t fold(uint16_t v) {
  return column(v) < 8 ? column(v) : 15 - column(v);
}
/// Column within its half.
[[nodiscard]] constexpr int32_t slot(uint16_t v) { return column(v) & 7; }

/// Signed direction measure from `sender` to `receiver`: its sign gives the
/// direction, its size how far the data travels across the column groups.
[[nodiscard]] constexpr int32_t direction_measure(uint16_t sender, uint16_t receiver) {
  const bool same_side = half(receiver) == side(receiver);
  const int32_t base = pair(receiver) == 0 ? (same_side ? 1 : 5) : (same_side ? 2 : 4);
  return base + 6 * (fold(receiver) - fold(sender) - (side(sender) ^ half(sender)));
}
}  // namespace fabric

/// Cycles from `sender` issuing a send until its first word reaches the
/// incoming multiplexer of `receiver` (physical ids); may be negative.
[[nodiscard]] constexpr int32_t time_to_mux(uint16_t sender, uint16_t receiver) {
  using namespace fabric;
  const int32_t crossing = half(sender) == half(receiver) ? slot(sender) + 1 : 16 - slot(sender);
  const int32_t measure = direction_measure(sender, receiver);
  return 3 + 8 * half(sender) - column(receiver) + 4 * fold(sender) - 4 * fold(receiver) +
         crossing + 2 * (row(sender) - row(receiver)) + (measure < 0 ? -measure : measure) - 34;
}

/// The direction code (1 or 2) with which `sender` drives data to `receiver`
/// (physical ids).
[[nodiscard]] constexpr uint8_t direction(uint16_t sender, uint16_t receiver) {
  return fabric::direction_measure(sender, receiver) > 0 ? 1 : 2;
}

}  // namespace vexa
