#pragma once
// The sender row timing of the transfer being placed. One placement times its
// sender row at several offsets (the search, the timing, the preparation);
// the row is walked once, from cycle 0, and the walk moved to each offset.

#include <cstdint>
#include <optional>

#include "exchange/row_timing.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"

namespace vexa {

/// The timing from 0 of the sender row timed last.
class SenderTimingCache {
 public:
  /// `sender_row_timing(row, start)`.
  [[nodiscard]] ExchangeResult<SenderRowTiming> at(const InstructionRow& row, uint32_t start);

 private:
  /// The row timed last.
  std::optional<InstructionRow> row_;
  /// `sender_row_timing(*row_, 0)`.
  ExchangeResult<SenderRowTiming> base_;
};

}  // namespace vexa
