#pragma once
// Tile program assembly: a tile's sender rows and receive events, walked in
// time order through the receive-control and sender-message encoders, ending
// with Return at the tile's horizon. Incremental: with an earlier encoding of
// the tile, encoding resumes from its last checkpoint that the changes leave
// valid, sharing the unchanged chunks of words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "exchange/encoded_schedule.h"
#include "exchange/encoder_state.h"
#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// How much of an earlier encoding a resumed one keeps: its first
/// `checkpoints` checkpoints and first `words` words (both 0: none of it).
struct ResumePoint {
  /// Checkpoints kept.
  size_t checkpoints = 0;
  /// Words kept.
  size_t words = 0;
  bool operator==(const ResumePoint&) const = default;
};

/// An earlier encoding seen by a resumed one: what it encoded and how many
/// leading rows and events of the current lists are unchanged since.
struct EncodingBase {
  /// The earlier encoding (null: encode afresh).
  const EncodedSchedule* encoding = nullptr;
  /// Leading sender rows identical to that encoding's lists.
  size_t unchanged_rows = 0;
  /// Leading receive events identical to that encoding's lists.
  size_t unchanged_events = 0;
};

/// Encodes the program of `rows` and `events` ending with Return at
/// `horizon`, resuming from the latest checkpoint of `base` still valid for
/// the lists: `state` (emptied first) receives only the words and
/// checkpoints after the returned resume point. The earlier encoding cut to
/// the resume point and extended by `state` is word for word the program a
/// fresh encoding gives. On failure `state` holds no result.
[[nodiscard]] ExchangeResult<ResumePoint> encode_program_tail(
    std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
    uint32_t horizon, EncodingBase base, EncoderState& state);

/// Cuts `encoding` to `resume` and appends the words and checkpoints of
/// `tail`: an encoding made by `encode_program_tail` from `encoding`. The
/// checkpoints kept are those a fresh encoding keeps (see checkpoint.h).
/// Chunks that `encoding` holds alone are extended in place.
void extend_encoding(EncodedSchedule& encoding, ResumePoint resume, const EncoderState& tail);

/// Encodes a tile program from `rows` (sorted by offset, payloads disjoint)
/// and `events` (sorted by time), ending with Return at `horizon`. With
/// `previous`, resumes from its latest checkpoint still valid for the lists;
/// the result is word for word the same as without it.
[[nodiscard]] ExchangeResult<EncodedSchedule> build_scheduled_program(
    std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
    uint32_t horizon, const std::optional<PreviousEncoding>& previous = std::nullopt);

}  // namespace vexa
