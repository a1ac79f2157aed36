/*
 * Renders errors as text and builds the two kinds that carry a message. Each to_string switches on
 * the kind and reads just the fields that kind uses. An ExchangeLoweringError that wraps another
 * error hands over to that error's own to_string, so the wrapped text passes through without a
 * prefix.
 */
#include "snapshot/lowering_error.h"

#include <fmt/format.h>

namespace vexa {
namespace {

[[nodiscard]] const char* amp_order_name(AmpOrder order) {
  switch (order) {
    case AmpOrder::Left:
      return "Left";
    case AmpOrder::TransposedLeft:
      return "TransposedLeft";
    case AmpOrder::TransposedRight:
      return "TransposedRight";
    case AmpOrder::Output:
      return "Output";
    case AmpOrder::TransposedOutput:
      return "TransposedOutput";
  }
  // Reached for a value outside the enumerators; an empty string rather than null, since the
  // result is formatted as a C string.
  return "";
}

}  // namespace

std::string StorageError::to_string() const {
  switch (kind) {
    case Kind::WrongShard:
      return "view does not refer to the supplied shard";
    case Kind::InvalidView:
      return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank:
      return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                         amp_order_name(role));
    case Kind::BlockMajorBlock:
      // Doubled braces print as single ones: a transposed 8 by 16 order reads "block-major
      // TransposedMatrix { row_block: 8, column_block: 16 } storage dimensions" and so on.
      return fmt::format(
          "block-major {} {{ row_block: {}, column_block: {} }} storage dimensions are "
          "incompatible with its block shape",
          order.transposed ? "TransposedMatrix" : "Matrix", order.row_block, order.column_block);
    case Kind::Overflow:
      return "tensor storage size overflowed";
  }
  return {};
}

// Fields this kind does not use keep their defaults; since equality compares all fields, two
// errors built from the same message are equal.
ExchangeLoweringError ExchangeLoweringError::invalid_snapshot(std::string message) {
  ExchangeLoweringError e(Kind::InvalidSnapshot);
  e.message = std::move(message);
  return e;
}

ExchangeLoweringError ExchangeLoweringError::invariant(std::string message) {
  ExchangeLoweringError e(Kind::Invariant);
  e.message = std::move(message);
  return e;
}

std::string ExchangeLoweringError::to_string() const {
  switch (kind) {
    case Kind::Exchange:
      return exchange.to_string();
    case Kind::Storage:
      return storage.to_string();
    case Kind::UnplacedShard:
      return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination:
      return "exchange destination is not writable";
    case Kind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch:
      return "exchange source and destination byte counts differ";
    case Kind::Overflow:
      return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows:
      return "structured-repeat exchange rows have incompatible shapes";
    case Kind::DiagnosticTile:
      return fmt::format("exchange diagnostic refers to missing tile {}", tile);
    case Kind::InvalidSnapshot:
      // An empty message still leaves the prefix, ending in a colon and a space.
      return "invalid exchange-schedule snapshot: " + message;
    case Kind::Invariant:
      return "exchange-schedule invariant failed: " + message;
  }
  return {};
}

}  // namespace vexa
