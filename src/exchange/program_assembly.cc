#include "exchange/program_assembly.h"

#include <algorithm>
#include <cstddef>

#include "exchange/encoder_state.h"
#include "exchange/receive_encoder.h"
#include "exchange/sender_encoder.h"

namespace vexa {
namespace {

// Every group of equal times from `first` on holds one event, or a pointer
// with a source or teardown (the only pair one PicPair send can carry).
[[nodiscard]] bool simultaneous_controls_encodable(std::span<const ReceiveEvent> events,
                                                   size_t first) {
  for (size_t begin = first; begin < events.size();) {
    size_t end = begin + 1;
    while (end < events.size() && events[end].time == events[begin].time) ++end;
    if (end - begin > 2) return false;
    if (end - begin == 2 && !simultaneous_pair_allowed(events[begin].kind, events[begin + 1].kind))
      return false;
    begin = end;
  }
  return true;
}

// First event whose group has to be checked: the earlier encoding already
// proved the groups before the first changed event.
[[nodiscard]] size_t first_unproven_event(std::span<const ReceiveEvent> events,
                                          const std::optional<PreviousEncoding>& previous) {
  if (!previous) return 0;
  size_t k = std::min(events.size(), previous->unchanged_events);
  if (k == 0 || k == events.size()) return k;
  while (k > 0 && events[k - 1].time == events[k].time) --k;
  return k;
}

// Whether encoding may resume at checkpoint `c`: everything it encoded is
// unchanged and would be encoded the same way from the current lists.
[[nodiscard]] bool checkpoint_valid(const Checkpoint& c, std::span<const ScheduledSenderRow> rows,
                                    std::span<const ReceiveEvent> events, uint32_t horizon,
                                    size_t unchanged_rows, size_t unchanged_events) {
  if (c.sender_index > unchanged_rows || c.event_index > unchanged_events) return false;
  // The next row must still start after the checkpoint.
  const uint32_t next_row_start =
      c.sender_index == rows.size() ? horizon : rows[c.sender_index].offset;
  if (c.cycle > next_row_start) return false;
  // The next event must not have been due inside what was encoded.
  const bool has_next = c.event_index < events.size();
  if (has_next && events[c.event_index].time <= c.cycle) return false;
  // The last encoded event must still belong before the next row.
  if (c.event_index > 0 && events[c.event_index - 1].time >= next_row_start) return false;
  if (!c.pair) return true;
  // A PicPair send's length depended on where the next control is issued.
  uint32_t limit = next_row_start;
  if (has_next && events[c.event_index].time < next_row_start) {
    const uint32_t t = events[c.event_index].time;
    limit = t == 0 ? 0 : t - 1;
  }
  return limit == c.limit;
}

}  // namespace

ExchangeResult<EncodedSchedule> build_scheduled_program(
    std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
    uint32_t horizon, const std::optional<PreviousEncoding>& previous) {
  if (!simultaneous_controls_encodable(events, first_unproven_event(events, previous)))
    return schedule_error("incompatible simultaneous receive controls");

  EncoderState state;
  size_t next_row = 0;
  size_t next_event = 0;
  if (previous && previous->encoding) {
    const EncodedSchedule& earlier = *previous->encoding;
    const size_t unchanged_rows = std::min(previous->unchanged_rows, rows.size());
    const size_t unchanged_events = std::min(previous->unchanged_events, events.size());
    for (size_t i = earlier.checkpoints.size(); i-- > 0;) {
      const Checkpoint& c = earlier.checkpoints[i];
      if (!checkpoint_valid(c, rows, events, horizon, unchanged_rows, unchanged_events)) continue;
      state.words = earlier.words;
      state.words.truncate(c.word_len);
      state.checkpoints = earlier.checkpoints;
      state.checkpoints.truncate(i + 1);
      state.cursor = c.cycle;
      next_row = c.sender_index;
      next_event = c.event_index;
      break;
    }
  }

  for (size_t i = next_row; i < rows.size(); ++i) {
    const ScheduledSenderRow& row = rows[i];
    size_t end = next_event;
    while (end < events.size() && events[end].time <= row.offset) ++end;
    auto received = append_receive_events_record(
        state, events.subspan(next_event, end - next_event), row.offset, true,
        CheckpointContext{.sender_index = i, .event_base = next_event});
    if (!received) return std::unexpected(received.error());
    next_event = end;
    while (end < events.size() && events[end].time <= row.end) ++end;
    auto sent = append_sender_message(state, row, events.subspan(next_event, end - next_event));
    if (!sent) return std::unexpected(sent.error());
    next_event = end;
    state.checkpoints.push(Checkpoint{
        .pair = false,
        .limit = 0,
        .sender_index = i + 1,
        .event_index = next_event,
        .word_len = state.words.size(),
        .cycle = state.cursor,
    });
  }
  auto received = append_receive_events_record(
      state, events.subspan(next_event), horizon, true,
      CheckpointContext{.sender_index = rows.size(), .event_base = next_event});
  if (!received) return std::unexpected(received.error());
  state.words.push(kReturnWord);
  return EncodedSchedule{.checkpoints = std::move(state.checkpoints),
                         .words = std::move(state.words)};
}

}  // namespace vexa
