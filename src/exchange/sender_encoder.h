#pragma once
// The sender-message encoder: one outgoing message of a tile, with the
// incoming controls that must take effect while it is sent folded into its
// send instructions (a Pic send carries one control, a PicPair send two).

#include <cstdint>
#include <span>

#include "exchange/encoder_state.h"
#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"

namespace vexa {

/// How far a message's payload has been emitted.
struct SenderProgress {
  /// Payload words not yet sent.
  uint32_t remaining = 0;
  /// Payload words sent so far (the operand offset of a later PicPair send).
  uint32_t sent = 0;
  /// The Explicit send (source address and send control) has been emitted.
  bool initial_sent = false;
};

/// Pads with Delays to `row.offset`, then encodes the row's payload with the
/// controls of `events` (sorted by time, all with row.offset < time <=
/// row.end) folded in; the cursor ends at `row.end`. Fails with
/// `ExchangeError::Schedule` (or `InstructionAlignment`) on the first rule
/// broken.
[[nodiscard]] ExchangeResult<void> append_sender_message(EncoderState& state,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events);

/// Emits `count` plain payload words: the Explicit send `initial_send` (with
/// its operand and `control`) first while it is still due, then Offset sends
/// with `control`. With `align` the word count after emission must be even,
/// so that a PicPair send can follow; a chunk is split to fix the parity.
[[nodiscard]] ExchangeResult<void> emit_sender_words(EncoderState& state,
                                                     InstructionWord initial_send, uint8_t control,
                                                     SenderProgress& progress, uint32_t count,
                                                     bool align);

}  // namespace vexa
