#pragma once
// Small builders of receive events and sender rows for the encoding tests and
// benchmarks.

#include <cstdint>
#include <initializer_list>

#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"
#include "fabric/instruction.h"

namespace vexa::fixtures {

/// The XPIC value that releases the multiplexer.
inline constexpr uint32_t kTeardownValue = 0x640;

/// A receive pointer (kind 5) at `time` for the byte address `address`.
[[nodiscard]] inline ReceiveEvent pointer_at(uint32_t time, uint32_t address) {
  return {time, pic_control_word((address / 4) & 0x3FFFFu, 0), kPointer};
}
/// A source selection (kind 0) of physical tile `tile` at `time`.
[[nodiscard]] inline ReceiveEvent source_at(uint32_t time, uint32_t tile) {
  return {time, xpic_control_word(tile & 0x1FFFu, 0), kSource};
}
/// A multiplexer teardown (kind 1) at `time`.
[[nodiscard]] inline ReceiveEvent teardown_at(uint32_t time) {
  return {time, xpic_control_word(kTeardownValue, 0), kTeardown};
}
/// A paired format start (direction 1 or 2) or end (0), kind 6, at `time`.
[[nodiscard]] inline ReceiveEvent format_at(uint32_t time, uint32_t direction) {
  return {time, pic_control_word(1u << 18 | direction, 0), kPairedFormat};
}

/// A sender row at `offset`: Sync 3, an Explicit send of `initial` words
/// (source operand, send control), Offset sends of `more` words each, Return.
/// Its end is offset plus the payload.
[[nodiscard]] inline ScheduledSenderRow sender_row_at(uint32_t offset, uint32_t initial,
                                                      uint32_t operand, uint8_t control,
                                                      std::initializer_list<uint32_t> more = {}) {
  ScheduledSenderRow row;
  row.row[0] = kPhaseEntrySync;
  row.row[1] = explicit_send_word(initial, operand, control);
  uint32_t payload = initial;
  size_t i = 2;
  for (uint32_t words : more) {
    row.row[i++] = offset_send_word(words, control);
    payload += words;
  }
  row.row[i] = kReturnWord;
  row.offset = offset;
  row.end = offset + payload;
  return row;
}

}  // namespace vexa::fixtures
