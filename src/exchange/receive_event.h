#pragma once
// Timed incoming controls of a tile.

#include <cstdint>

#include "fabric/instruction.h"
#include "support/fatal.h"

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
/// is meaningful, its advance field is ignored. A large phase holds millions
/// of events, so one is 8 bytes: every PIC and XPIC control word begins with
/// the same five bits, and the kind is kept in their place.
struct ReceiveEvent {
  uint32_t time = 0;

  ReceiveEvent() = default;
  /// An event of `kind` for the PIC or XPIC control `word`.
  ReceiveEvent(uint32_t time_in, InstructionWord word, uint8_t kind) : time(time_in) {
    internal_assert((word & ~kControlBits) == kControlPrefix, "a receive event holds a control");
    internal_assert(kind <= kKindMask, "a receive event kind fits three bits");
    packed_ = (word & kControlBits) | uint32_t{kind} << kKindShift;
  }
  /// The control word.
  [[nodiscard]] InstructionWord word() const { return kControlPrefix | (packed_ & kControlBits); }
  /// The kind (a ReceiveEventKind).
  [[nodiscard]] uint8_t kind() const { return static_cast<uint8_t>(packed_ >> kKindShift); }
  /// Changes the kind only.
  void set_kind(uint8_t kind) {
    internal_assert(kind <= kKindMask, "a receive event kind fits three bits");
    packed_ = (packed_ & kControlBits) | uint32_t{kind} << kKindShift;
  }
  bool operator==(const ReceiveEvent&) const = default;

 private:
  // PIC controls are 0b011000..., XPIC controls 0b011001...: the low 27 bits
  // tell them apart and hold the advance and value.
  static constexpr uint32_t kControlPrefix = 0x60000000u;
  static constexpr uint32_t kControlBits = 0x07FFFFFFu;
  static constexpr uint32_t kKindShift = 27;
  static constexpr uint32_t kKindMask = 7;
  uint32_t packed_ = kControlPrefix & kControlBits;
};
static_assert(sizeof(ReceiveEvent) == 8);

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
