#pragma once
// The error kinds of the scheduling layer. `ExchangeLoweringError` wraps the
// encoding layer's `ExchangeError` and the storage layer's `StorageError`
// without changing their text.

#include <cstdint>
#include <expected>
#include <string>

#include "fabric/exchange_error.h"

namespace vexa {

/// The operand role of an AMP storage layout.
enum class AmpOrder : uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

/// A block-major storage order with its block shape.
struct BlockMajorOrder {
  bool transposed = false;  // TransposedMatrix when true, Matrix otherwise
  uint16_t row_block = 0;
  uint16_t column_block = 0;
  bool operator==(const BlockMajorOrder&) const = default;
};

/// Failures of the storage-layout layer; kept so that the scheduling error
/// kind is complete. Nothing in this system raises them.
struct StorageError {
  enum class Kind : uint8_t {
    WrongShard,
    InvalidView,
    MatrixRank,
    AmpBlock,
    BlockMajorBlock,
    Overflow
  };
  Kind kind = Kind::Overflow;
  AmpOrder role = AmpOrder::Left;  // AmpBlock
  BlockMajorOrder order;           // BlockMajorBlock

  /// The display text.
  [[nodiscard]] std::string to_string() const;
  bool operator==(const StorageError&) const = default;
};

/// One failure of the scheduling layer.
struct ExchangeLoweringError {
  enum class Kind : uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  Kind kind = Kind::Overflow;
  ExchangeError exchange;  // Exchange
  StorageError storage;    // Storage
  uint16_t tile = 0;       // DiagnosticTile
  std::string message;     // InvalidSnapshot, Invariant

  ExchangeLoweringError() = default;
  /// Wraps an encoding-layer error (`Exchange`).
  ExchangeLoweringError(ExchangeError error) : kind(Kind::Exchange), exchange(error) {}
  explicit ExchangeLoweringError(Kind k) : kind(k) {}

  [[nodiscard]] static ExchangeLoweringError invalid_snapshot(std::string message);
  [[nodiscard]] static ExchangeLoweringError invariant(std::string message);
  [[nodiscard]] static ExchangeLoweringError overflow() {
    return ExchangeLoweringError(Kind::Overflow);
  }
  [[nodiscard]] static ExchangeLoweringError unaligned_payload() {
    return ExchangeLoweringError(Kind::UnalignedPayload);
  }
  [[nodiscard]] static ExchangeLoweringError invalid_destination() {
    return ExchangeLoweringError(Kind::InvalidDestination);
  }

  /// True for a wrapped `Schedule` error with exactly this phrase.
  [[nodiscard]] bool is_schedule(std::string_view phrase) const {
    return kind == Kind::Exchange && exchange.is_schedule(phrase);
  }

  /// True for a wrapped instruction-alignment error: programs that a
  /// schedule built with alignment checked while placing can avoid.
  [[nodiscard]] bool is_instruction_alignment() const {
    return kind == Kind::Exchange && exchange.kind == ExchangeError::Kind::InstructionAlignment;
  }

  /// The display text.
  [[nodiscard]] std::string to_string() const;
  bool operator==(const ExchangeLoweringError&) const = default;
};

/// A value or a scheduling-layer error.
template <class T>
using LoweringResult = std::expected<T, ExchangeLoweringError>;

/// Shorthand for returning an `InvalidSnapshot` failure.
[[nodiscard]] inline std::unexpected<ExchangeLoweringError> invalid_snapshot(std::string message) {
  return std::unexpected(ExchangeLoweringError::invalid_snapshot(std::move(message)));
}

/// Shorthand for returning an `Invariant` failure.
[[nodiscard]] inline std::unexpected<ExchangeLoweringError> invariant_error(std::string message) {
  return std::unexpected(ExchangeLoweringError::invariant(std::move(message)));
}

}  // namespace vexa
