#pragma once
// Item count and work of a transfer, as every scheduling stage counts them.

#include <cstdint>
#include <optional>

#include "scheduling/pending_transfer.h"

namespace vexa {

/// Items a receiver takes in: the words for `Word32`, half of them for
/// `Paired64`; nothing for no words or an odd `Paired64` word count.
[[nodiscard]] inline std::optional<uint32_t> transfer_item_count(uint32_t words,
                                                                 ExchangeItemWidth width) {
  if (words == 0) return std::nullopt;
  if (width == ExchangeItemWidth::Paired64) {
    if (words % 2 != 0) return std::nullopt;
    return words / 2;
  }
  return words;
}

/// The item count where defined; 0 for no words; the full word count for an
/// odd `Paired64` word count.
[[nodiscard]] inline uint32_t transfer_work(uint32_t words, ExchangeItemWidth width) {
  return transfer_item_count(words, width).value_or(words);
}

[[nodiscard]] inline std::optional<uint32_t> transfer_item_count(const PendingTransfer& t) {
  return transfer_item_count(t.words, t.width);
}
[[nodiscard]] inline uint32_t transfer_work(const PendingTransfer& t) {
  return transfer_work(t.words, t.width);
}

}  // namespace vexa
