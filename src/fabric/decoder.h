#pragma once
// The exchange program decoder: a tile's program words back into instructions
// with their cycle intervals, for the tile listing and for checking finished
// programs against the schedule they were built from.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fabric/exchange_error.h"

namespace vexa {

/// The multiplexer stream an incoming control drives.
enum class IncomingControlStream : uint8_t { Pic, Xpic };

/// One incoming control: the 19-bit PIC value or the 14-bit XPIC value.
struct IncomingControl {
  /// PIC (receive pointer and format) or XPIC (source multiplexer).
  IncomingControlStream stream = IncomingControlStream::Pic;
  /// The control's value field.
  uint32_t value = 0;
  /// Ordered by stream (Pic first), then value.
  auto operator<=>(const IncomingControl&) const = default;
};

/// How a send instruction is encoded.
enum class SendEncoding : uint8_t { Explicit, Offset, Pic, PicPair };

/// The controls a send carries: none, one (Pic send) or two (PicPair send,
/// XPIC first). Fixed capacity, so decoding a send allocates nothing.
class SendControls {
 public:
  /// Appends a control (at most two).
  void push(IncomingControl control) { items_[size_++] = control; }
  /// Number of controls.
  [[nodiscard]] size_t size() const { return size_; }
  /// True without controls.
  [[nodiscard]] bool empty() const { return size_ == 0; }
  /// Control i.
  const IncomingControl& operator[](size_t i) const { return items_[i]; }
  /// First control.
  [[nodiscard]] const IncomingControl* begin() const { return items_.data(); }
  /// Past the last control.
  [[nodiscard]] const IncomingControl* end() const { return items_.data() + size_; }
  /// Same controls in the same order.
  bool operator==(const SendControls& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  std::array<IncomingControl, 2> items_{};
  uint8_t size_ = 0;
};

/// One decoded instruction.
struct PlanOperation {
  /// A Delay (its cycles are the instruction's interval).
  struct Delay {
    bool operator==(const Delay&) const = default;
  };
  /// A send instruction.
  struct Send {
    /// Which of the four send instructions.
    SendEncoding encoding = SendEncoding::Explicit;
    /// Decoded word count.
    uint32_t words = 0;
    /// Bits 3..=20 (Explicit, PicPair), 3..=13 (Offset) or 0..=17 (Pic).
    uint32_t raw_operand = 0;
    /// Bits 0..=2; absent for a Pic send.
    std::optional<uint8_t> send_control;
    /// None (Explicit, Offset), one (Pic), or XPIC then PIC (PicPair).
    SendControls controls;
    bool operator==(const Send&) const = default;
  };
  /// A Sync with its code.
  struct Sync {
    /// Bits 0..=7 (3 for the phase-entry sync).
    uint8_t code = 0;
    bool operator==(const Sync&) const = default;
  };
  /// The end of the program.
  struct Return {
    bool operator==(const Return&) const = default;
  };
  /// A word no rule matches.
  struct Unknown {
    /// The whole word.
    uint32_t word = 0;
    bool operator==(const Unknown&) const = default;
  };

  /// The instruction, in the order Delay, IncomingControl, Send, Sync, Return, Unknown.
  std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown> value;
  bool operator==(const PlanOperation&) const = default;
};

/// A decoded instruction at its place in the program.
struct DecodedPlanInstruction {
  /// What the instruction does.
  PlanOperation operation;
  /// Byte address of the first word; present only when a base was given.
  std::optional<uint32_t> address;
  /// Index of the first word.
  uint32_t word_index = 0;
  /// Issue cycle.
  uint32_t start = 0;
  /// start + duration.
  uint32_t end = 0;
  bool operator==(const DecodedPlanInstruction&) const = default;
};

/// A decoded tile program.
struct PlanProgramDiagnostic {
  /// Instructions in program order.
  std::vector<DecodedPlanInstruction> instructions;
  /// End cycle of the last instruction (0 for an empty program).
  uint32_t horizon = 0;
  /// Number of words decoded.
  uint32_t word_count = 0;

  bool operator==(const PlanProgramDiagnostic&) const = default;

  /// The listing: one line per instruction, "{location} cycles={start}..{end} {operation}\n".
  [[nodiscard]] std::string render() const;
};

/// The structural text of an operation, e.g. "IncomingControl(IncomingControl
/// { stream: Pic, value: 81920 })".
[[nodiscard]] std::string render_plan_operation(const PlanOperation& operation);

/// The structural text of a control, e.g. "IncomingControl { stream: Xpic, value: 5 }".
[[nodiscard]] std::string render_incoming_control(const IncomingControl& control);

/// Decodes `words`; with `base`, every instruction gets its byte address
/// base + 4 x word index. Unknown words are decoded and do not stop the walk.
[[nodiscard]] ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(
    std::span<const uint32_t> words, std::optional<uint32_t> base);

/// `diagnose_plan_program` into `diagnostic`, whose storage is reused (a
/// check of many programs decodes without allocating once it has grown);
/// after an error it holds the instructions decoded before it.
[[nodiscard]] ExchangeResult<void> diagnose_plan_program_into(std::span<const uint32_t> words,
                                                              std::optional<uint32_t> base,
                                                              PlanProgramDiagnostic& diagnostic);

}  // namespace vexa
