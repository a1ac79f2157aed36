#pragma once
// The receive-control encoder: turns a tile's timed incoming controls (PIC and
// XPIC control events) into instruction words, with the Delays between them.
//
// Each control must take effect at its event's time. A lone control is issued
// as a PIC or XPIC control instruction whose advance makes it land exactly on
// time (PIC controls can be issued at most 128 cycles ahead, XPIC controls
// 4096; a longer wait is covered by Delays first). Two controls that take
// effect in the same cycle (a pointer with a source or teardown) travel as one
// receive-only PicPair send (send control 0) issued one cycle earlier; its
// length fills the cycles up to the next group's issue, at most 64.
//
// Standalone use (for example a receiver row after its Sync 3):
//
//   EncoderState state;
//   state.words.push(kPhaseEntrySync);   // Sync takes no cycles: cursor stays 0
//   auto done = append_receive_events_record(state, events, limit,
//                                            /*align=*/false, {});
//   // on success: state.cursor == limit, state.words holds the row's words
//   // (flatten(state.words)); state.checkpoints gained one entry per group
//   // and may be ignored.

#include <cstddef>
#include <cstdint>
#include <span>

#include "exchange/encoder_state.h"
#include "exchange/receive_event.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// What the checkpoints of one receive record are stamped with.
struct CheckpointContext {
  /// Number of sender rows already encoded before these events.
  size_t sender_index = 0;
  /// Index of the first of these events in the tile's full event list.
  size_t event_base = 0;
};

/// Encodes `events` (sorted by time; groups of equal time hold one event, or
/// two forming a PicPair send) starting at `state.cursor`, then pads with
/// Delays so that the cursor ends at `limit`. With `align`, every PicPair send
/// starts at an even word index (the program runs from an even address), which
/// is met by splitting the preceding wait into one Delay more when needed.
/// After each group a `Checkpoint` is pushed onto `state.checkpoints`.
/// Fails with `ExchangeError::Schedule` (or `InstructionAlignment`) on the
/// first rule broken; the words appended before the failure stay in `state`
/// (callers discard the state).
[[nodiscard]] ExchangeResult<void> append_receive_events_record(
    EncoderState& state, std::span<const ReceiveEvent> events, uint32_t limit, bool align,
    CheckpointContext context);

}  // namespace vexa
