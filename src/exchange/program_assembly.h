#pragma once
// Tile program assembly: a tile's sender rows and receive events, walked in
// time order through the receive-control and sender-message encoders, ending
// with Return at the tile's horizon. Incremental: with an earlier encoding of
// the tile, encoding resumes from its last checkpoint that the changes leave
// valid, sharing the unchanged chunks of words.

#include <cstdint>
#include <optional>
#include <span>

#include "exchange/encoded_schedule.h"
#include "fabric/exchange_error.h"
#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"

namespace vexa {

/// Encodes a tile program from `rows` (sorted by offset, payloads disjoint)
/// and `events` (sorted by time), ending with Return at `horizon`. With
/// `previous`, resumes from its latest checkpoint still valid for the lists;
/// the result is word for word the same as without it.
[[nodiscard]] ExchangeResult<EncodedSchedule> build_scheduled_program(
    std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
    uint32_t horizon, const std::optional<PreviousEncoding>& previous = std::nullopt);

}  // namespace vexa
