#include "exchange/sender_timing_cache.h"

namespace vexa {

ExchangeResult<SenderRowTiming> SenderTimingCache::at(const InstructionRow& row, uint32_t start) {
  if (!row_ || *row_ != row) {
    row_ = row;
    base_ = sender_row_timing(row, 0);
  }
  // A row refused from 0 is walked again: from a later start its walk may
  // overflow before it finds what it refuses the row for.
  if (!base_) return sender_row_timing(row, start);
  return sender_row_timing_from_base(*base_, start);
}

}  // namespace vexa
