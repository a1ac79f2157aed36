/*
 * Pins the exact wording of the lowering and storage errors. Small builders make an error from a
 * kind and its fields, and two tables pair each error with its full expected string. The storage
 * table is compared twice, directly and after wrapping, because the wrapper must add no words of
 * its own. The last test checks the other side of that rule: a wrapped error forms a single entry
 * in an error chain, not an outer message with a cause.
 */
#include "snapshot/lowering_error.h"

#include <string>

#include <gtest/gtest.h>

#include "support/error_chain.h"

namespace vexa {
namespace {

struct DisplayCase {
  ExchangeLoweringError error;
  std::string text;
};

StorageError storage(StorageError::Kind kind) {
  StorageError e;
  e.kind = kind;
  return e;
}

// The role is the one variable part of this kind's text, so AmpOrder::Left comes out as the words
// AMP Left.
StorageError amp_block(AmpOrder role) {
  StorageError e = storage(StorageError::Kind::AmpBlock);
  e.role = role;
  return e;
}

// Fills order in the sequence transposed, rows, columns. For true, 4, 8 the text has
// TransposedMatrix with row_block 4 and column_block 8, so swapping the last two would show.
StorageError block_major(bool transposed, uint16_t rows, uint16_t columns) {
  StorageError e = storage(StorageError::Kind::BlockMajorBlock);
  e.order = {transposed, rows, columns};
  return e;
}

using Kind = ExchangeLoweringError::Kind;

// The kinds nothing raises, built from their kind and field as a raiser would.
ExchangeLoweringError stored(StorageError error) {
  ExchangeLoweringError e(Kind::Storage);
  e.storage = error;
  return e;
}

ExchangeLoweringError missing_diagnostic_tile(uint16_t tile) {
  ExchangeLoweringError e(Kind::DiagnosticTile);
  e.tile = tile;
  return e;
}

TEST(ExchangeLoweringError, DisplayTexts) {
  // The first two rows hold an ExchangeError, which converts implicitly to the error member; the
  // others are already lowering errors. Where an error carries a text of its own, such as
  // duplicate phase 7, the expected string is a fixed prefix, a colon and that text.
  const DisplayCase cases[] = {
      // A wrapped error shows its own text unchanged.
      {ExchangeError::tile(12), "logical tile 12 is out of range"},
      {ExchangeError::schedule("sender payload overflow"),
       "exchange schedule is not encodable: sender payload overflow"},
      {stored(storage(StorageError::Kind::Overflow)), "tensor storage size overflowed"},
      {ExchangeLoweringError(Kind::UnplacedShard), "exchange refers to an unplaced shard"},
      {ExchangeLoweringError::invalid_destination(), "exchange destination is not writable"},
      {ExchangeLoweringError::unaligned_payload(),
       "exchange payload is not a nonempty whole number of words"},
      {ExchangeLoweringError(Kind::SizeMismatch),
       "exchange source and destination byte counts differ"},
      {ExchangeLoweringError::overflow(), "exchange address arithmetic overflowed"},
      {ExchangeLoweringError(Kind::IncompatibleRepeatRows),
       "structured-repeat exchange rows have incompatible shapes"},
      {missing_diagnostic_tile(7), "exchange diagnostic refers to missing tile 7"},
      {ExchangeLoweringError::invalid_snapshot("duplicate phase 7"),
       "invalid exchange-schedule snapshot: duplicate phase 7"},
      {ExchangeLoweringError::invariant("exchange order is not a topological permutation"),
       "exchange-schedule invariant failed: exchange order is not a topological permutation"},
  };
  for (const DisplayCase& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageError, DisplayTexts) {
  // The sizes 65535 and 0 are the two ends of uint16_t and must print as plain decimal numbers.
  const std::pair<StorageError, std::string> cases[] = {
      {storage(StorageError::Kind::WrongShard), "view does not refer to the supplied shard"},
      {storage(StorageError::Kind::InvalidView),
       "view extents are not a valid subset of the shard"},
      {storage(StorageError::Kind::MatrixRank),
       "matrix storage requires a tensor of rank at least two"},
      {amp_block(AmpOrder::Left),
       "AMP Left storage dimensions are incompatible with its block shape"},
      {amp_block(AmpOrder::TransposedLeft),
       "AMP TransposedLeft storage dimensions are incompatible with its block shape"},
      {amp_block(AmpOrder::TransposedRight),
       "AMP TransposedRight storage dimensions are incompatible with its block shape"},
      {amp_block(AmpOrder::Output),
       "AMP Output storage dimensions are incompatible with its block shape"},
      {amp_block(AmpOrder::TransposedOutput),
       "AMP TransposedOutput storage dimensions are incompatible with its block shape"},
      {block_major(true, 4, 8),
       "block-major TransposedMatrix { row_block: 4, column_block: 8 } storage dimensions are "
       "incompatible with its block shape"},
      {block_major(false, 65535, 0),
       "block-major Matrix { row_block: 65535, column_block: 0 } storage dimensions are "
       "incompatible with its block shape"},
      {storage(StorageError::Kind::Overflow), "tensor storage size overflowed"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // Through the scheduling layer the text stays the same.
    EXPECT_EQ(stored(error).to_string(), text);
  }
}

TEST(ExchangeLoweringError, WrappedErrorHasNoCauseInAChain) {
  // Built from a lowering error that wraps a tile error, the case where one text could be listed
  // twice.
  const ErrorChain chain = ErrorChain::from(ExchangeLoweringError(ExchangeError::tile(12)));
  EXPECT_EQ(chain.long_form(), "logical tile 12 is out of range");
  // One message means the wrapped error is not listed again as a cause; two would repeat the same
  // sentence.
  EXPECT_EQ(chain.messages().size(), 1u);
}

}  // namespace
}  // namespace vexa
