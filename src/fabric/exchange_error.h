#pragma once
// The error kind of the exchange program encoding layer: topology, row timing,
// the phase program builder, instruction encoding and the decoder.

#include <cstdint>
#include <expected>
#include <string>

namespace vexa {

/// One failure of the encoding layer. `Schedule` carries a fixed phrase naming
/// the broken encoding rule; `InstructionAlignment` is the one broken rule that
/// callers act on (a schedule can be rebuilt to keep it), so it has its own kind.
struct ExchangeError {
  enum class Kind : uint8_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    InstructionAlignment,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  Kind kind = Kind::Schedule;
  /// Tile (`Tile`), count (`Count`), cycles (`PlanOffsetRange`) or address (`Address`).
  uint32_t value = 0;
  /// The encodable maximum of `PlanOffsetRange`.
  uint32_t maximum = 0;
  /// The fixed phrase of `Schedule` and `InstructionAlignment` (static storage).
  const char* text = "";

  [[nodiscard]] static ExchangeError validation_budget_exceeded() {
    return {Kind::ValidationBudgetExceeded};
  }
  [[nodiscard]] static ExchangeError tile(uint16_t logical) { return {Kind::Tile, logical}; }
  [[nodiscard]] static ExchangeError duplicate_tile() { return {Kind::DuplicateTile}; }
  [[nodiscard]] static ExchangeError count(uint32_t count) { return {Kind::Count, count}; }
  [[nodiscard]] static ExchangeError receiver_set() { return {Kind::ReceiverSet}; }
  [[nodiscard]] static ExchangeError schedule(const char* phrase) {
    return {Kind::Schedule, 0, 0, phrase};
  }
  /// A PicPair send (SENDPICP) that cannot start on an even instruction index.
  [[nodiscard]] static ExchangeError instruction_alignment() {
    return {Kind::InstructionAlignment, 0, 0, "SENDPICP instruction alignment"};
  }
  [[nodiscard]] static ExchangeError address(uint32_t address) { return {Kind::Address, address}; }

  /// True for `Schedule` with exactly this phrase.
  [[nodiscard]] bool is_schedule(std::string_view phrase) const {
    return kind == Kind::Schedule && phrase == text;
  }

  /// The display text.
  [[nodiscard]] std::string to_string() const;

  bool operator==(const ExchangeError& other) const;
};

/// The largest word count of one transfer.
inline constexpr uint32_t kMaximumTransferWords = 4148;

/// A value or an encoding-layer error.
template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

/// Shorthand for returning a `Schedule` failure.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_error(const char* phrase) {
  return std::unexpected(ExchangeError::schedule(phrase));
}

/// Shorthand for returning an `InstructionAlignment` failure.
[[nodiscard]] inline std::unexpected<ExchangeError> instruction_alignment_error() {
  return std::unexpected(ExchangeError::instruction_alignment());
}

}  // namespace vexa
