#pragma once
// Timed incoming controls of a tile.

#include <cstdint>

#include "fabric/instruction.h"

namespace vexa {

/// Kinds of receive event. 0..=3 are XPIC controls, 4..=6 PIC controls.
enum ReceiveEventKind : uint8_t {
  kSource = 0,    // select the sending tile
  kTeardown = 1,  // release the multiplexer
  kPairedSource = 2,
  kPairedTeardown = 3,
  kPairedPointer = 4,
  kPointer = 5,       // receive address (value & 0x3FFFF) * 4
  kPairedFormat = 6,  // start (value 1 or 2) or end (value 0)
};

/// One incoming control that must take effect at `time`. The word's value field
/// is meaningful, its advance field is ignored.
struct ReceiveEvent {
  uint32_t time = 0;
  InstructionWord word = 0;
  uint8_t kind = 0;
  bool operator==(const ReceiveEvent&) const = default;
};

/// True for the XPIC kinds 0..=3.
[[nodiscard]] constexpr bool is_xpic_kind(uint8_t kind) { return kind <= 3; }

/// Kind of an XPIC control by its 14-bit value.
[[nodiscard]] constexpr uint8_t xpic_event_kind(uint32_t value) {
  return static_cast<uint8_t>(2 * ((value >> 13) & 1) + ((value & 0x1FFFu) == 0x640u ? 1 : 0));
}
/// Kind of a PIC control by its 19-bit value (outside a paired receive).
[[nodiscard]] constexpr uint8_t pic_event_kind(uint32_t value) { return (value >> 18) & 1 ? 6 : 5; }

/// Two events that may take effect in one cycle: a pointer with a source or teardown.
[[nodiscard]] constexpr bool simultaneous_pair_allowed(uint8_t a, uint8_t b) {
  return (a == kPointer && (b == kSource || b == kTeardown)) ||
         (b == kPointer && (a == kSource || a == kTeardown));
}

}  // namespace vexa
