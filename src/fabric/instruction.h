#pragma once
// Exchange instruction words: their classification, fields, durations and
// constructors. Every other part of the encoding layer speaks in these terms.

#include <array>
#include <cstdint>

namespace vexa {

/// One 32-bit instruction word.
using InstructionWord = uint32_t;

/// An instruction row: exactly nine words, Sync 3 first and a Return after the row's
/// instructions; words after the Return are padding.
using InstructionRow = std::array<InstructionWord, 9>;

/// The lone Return instruction (also the whole program of a tile without exchange).
inline constexpr InstructionWord kReturnWord = 0x43A00000;
/// The phase-entry synchronisation, Sync 3.
inline constexpr InstructionWord kPhaseEntrySync = 0x41800003;
/// The longest single Delay, in cycles.
inline constexpr uint32_t kMaximumDelay = 0x80000;

/// Instruction classes in classification order.
enum class InstructionClass : uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  PicPairSend,
  PicSend,
  ExplicitSend,
  OffsetSend,
  Sync,
  Unknown,
};

/// The class of a word: the first matching rule, in the order of the enumerators.
[[nodiscard]] constexpr InstructionClass classify(InstructionWord w) {
  if (w == kReturnWord) return InstructionClass::Return;
  if ((w & 0xFFF80000u) == 0x40A00000u) return InstructionClass::Delay;
  if ((w & 0xFC000000u) == 0x64000000u) return InstructionClass::XpicControl;
  if ((w & 0xFC000000u) == 0x60000000u) return InstructionClass::PicControl;
  if (w >= 0xF0000000u) return InstructionClass::PicPairSend;
  if ((w & 0xF8100000u) == 0x70100000u) return InstructionClass::PicSend;
  if (w >= 0x78000000u && w <= 0x7FFFFFFFu) return InstructionClass::ExplicitSend;
  if ((w & 0xF8100000u) == 0x70000000u) return InstructionClass::OffsetSend;
  if ((w & 0xFFFFFF00u) == 0x41800000u) return InstructionClass::Sync;
  return InstructionClass::Unknown;
}

// ---- Fields -------------------------------------------------------------

/// Cycles of a Delay word.
[[nodiscard]] constexpr uint32_t delay_cycles(InstructionWord w) { return (w & 0x7FFFFu) + 1; }
/// Value of an XPIC control word (14 bits).
[[nodiscard]] constexpr uint32_t xpic_value(InstructionWord w) { return w & 0x3FFFu; }
/// Advance of an XPIC control word (12 bits).
[[nodiscard]] constexpr uint32_t xpic_advance(InstructionWord w) { return (w >> 14) & 0xFFFu; }
/// Value of a PIC control word (19 bits).
[[nodiscard]] constexpr uint32_t pic_value(InstructionWord w) { return w & 0x7FFFFu; }
/// Advance of a PIC control word (7 bits).
[[nodiscard]] constexpr uint32_t pic_advance(InstructionWord w) { return (w >> 19) & 0x7Fu; }
/// Send control (bits 0..=2) of an Explicit, Offset or PicPair send.
[[nodiscard]] constexpr uint8_t send_control(InstructionWord w) {
  return static_cast<uint8_t>(w & 7u);
}
/// Operand (bits 3..=20) of an Explicit or PicPair send.
[[nodiscard]] constexpr uint32_t send_operand(InstructionWord w) { return (w >> 3) & 0x3FFFFu; }
/// Operand (bits 3..=13) of an Offset send.
[[nodiscard]] constexpr uint32_t offset_send_operand(InstructionWord w) {
  return (w >> 3) & 0x7FFu;
}
/// Words of an Explicit, Pic or PicPair send (bits 21..=26, plus one).
[[nodiscard]] constexpr uint32_t send_words(InstructionWord w) { return ((w >> 21) & 0x3Fu) + 1; }
/// Words of an Offset send (12-bit count, plus one).
[[nodiscard]] constexpr uint32_t offset_send_words(InstructionWord w) {
  return ((((w >> 14) & 0x3Fu) << 6) | ((w >> 21) & 0x3Fu)) + 1;
}
/// Operand (bits 0..=17) of a Pic send.
[[nodiscard]] constexpr uint32_t pic_send_operand(InstructionWord w) { return w & 0x3FFFFu; }
/// True when a Pic send carries a PIC control (bit 19), false for an XPIC control.
[[nodiscard]] constexpr bool pic_send_carries_pic(InstructionWord w) { return (w >> 19) & 1u; }
/// The control value a Pic send carries: 19 PIC bits (bits 0..=18), or 14 XPIC
/// bits (bits 0..=12, and bit 13 from bit 18).
[[nodiscard]] constexpr uint32_t pic_send_control_value(InstructionWord w) {
  if (pic_send_carries_pic(w)) return w & 0x7FFFFu;
  return (w & 0x1FFFu) | ((w >> 18) & 1u) << 13;
}
/// PIC value of a PicPair send: bits 0..=17 from the second word, bit 18 from
/// bit 27 of the first.
[[nodiscard]] constexpr uint32_t pic_pair_pic_value(InstructionWord first, InstructionWord second) {
  return (second & 0x3FFFFu) | ((first >> 27) & 1u) << 18;
}
/// XPIC value of a PicPair send: the top 14 bits of the second word.
[[nodiscard]] constexpr uint32_t pic_pair_xpic_value(InstructionWord second) {
  return second >> 18;
}
/// Code of a Sync word.
[[nodiscard]] constexpr uint8_t sync_code(InstructionWord w) {
  return static_cast<uint8_t>(w & 0xFFu);
}

/// Duration in cycles of a single-word instruction (a PicPair send: of its first word).
[[nodiscard]] constexpr uint32_t instruction_duration(InstructionWord w) {
  switch (classify(w)) {
    case InstructionClass::Delay:
      return delay_cycles(w);
    case InstructionClass::XpicControl:
      return xpic_advance(w) + 1;
    case InstructionClass::PicControl:
      return pic_advance(w) + 1;
    case InstructionClass::PicPairSend:
    case InstructionClass::PicSend:
    case InstructionClass::ExplicitSend:
      return send_words(w);
    case InstructionClass::OffsetSend:
      return offset_send_words(w);
    case InstructionClass::Return:
    case InstructionClass::Sync:
    case InstructionClass::Unknown:
      return 0;
  }
  return 0;
}

// ---- Constructors (fields not named are 0) -------------------------------

/// Delay of n cycles, n in 1..=0x80000.
[[nodiscard]] constexpr InstructionWord delay_word(uint32_t n) { return 0x40A00000u | (n - 1); }
/// PIC control with value (19 bits) and advance (0..=127).
[[nodiscard]] constexpr InstructionWord pic_control_word(uint32_t value, uint32_t advance) {
  return 0x60000000u | advance << 19 | value;
}
/// XPIC control with value (14 bits) and advance (0..=4095).
[[nodiscard]] constexpr InstructionWord xpic_control_word(uint32_t value, uint32_t advance) {
  return 0x64000000u | advance << 14 | value;
}
/// Sync with a code.
[[nodiscard]] constexpr InstructionWord sync_word(uint8_t code) { return 0x41800000u | code; }
/// Explicit send of 1..=64 words.
[[nodiscard]] constexpr InstructionWord explicit_send_word(uint32_t words, uint32_t operand,
                                                           uint8_t control) {
  return 0x78000000u | (words - 1) << 21 | operand << 3 | control;
}
/// Offset send of 1..=4096 words with operand 0.
[[nodiscard]] constexpr InstructionWord offset_send_word(uint32_t words, uint8_t control) {
  return 0x70000000u | ((words - 1) & 0x3Fu) << 21 | ((words - 1) >> 6) << 14 | control;
}

/// Pic send of 1..=64 words carrying one control: a PIC control value (19
/// bits) when `pic`, else an XPIC control value (14 bits).
[[nodiscard]] constexpr InstructionWord pic_send_word(uint32_t words, uint32_t value, bool pic) {
  const InstructionWord head = 0x70100000u | (words - 1) << 21;
  if (pic) return head | 1u << 19 | ((value >> 18) & 1u) << 18 | (value & 0x3FFFFu);
  return head | ((value >> 13) & 1u) << 18 | (value & 0x1FFFu);
}

/// The two words of a PicPair send.
struct PicPairWords {
  InstructionWord first;
  InstructionWord second;
};

/// PicPair send of 1..=64 words carrying PIC control word p and XPIC control word x.
[[nodiscard]] constexpr PicPairWords pic_pair_send_words(uint32_t words, uint32_t operand,
                                                         uint8_t control, InstructionWord p,
                                                         InstructionWord x) {
  return {0xF0000000u | (p & 0x40000u) << 9 | (words - 1) << 21 | operand << 3 | control,
          (x << 18) | (p & 0x3FFFFu)};
}

}  // namespace vexa
