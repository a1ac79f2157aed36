#include "exchange/program_assembly.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "exchange/encoder_state.h"
#include "exchange/receive_encoder.h"
#include "exchange/sender_encoder.h"
#include "support/fatal.h"
#include "support/try.h"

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
    if (end - begin == 2 &&
        !simultaneous_pair_allowed(events[begin].kind(), events[begin + 1].kind()))
      return false;
    begin = end;
  }
  return true;
}

// First event whose group has to be checked: the earlier encoding already
// proved the groups before the first changed event.
[[nodiscard]] size_t first_unproven_event(std::span<const ReceiveEvent> events,
                                          const EncodingBase& base) {
  if (base.encoding == nullptr) return 0;
  size_t k = std::min(events.size(), base.unchanged_events);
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

ExchangeResult<ResumePoint> encode_program_tail(std::span<const ScheduledSenderRow> rows,
                                                std::span<const ReceiveEvent> events,
                                                uint32_t horizon, EncodingBase base,
                                                EncoderState& state) {
  state.word_base = 0;
  state.words.clear();
  state.checkpoints.clear();
  state.cursor = 0;
  if (!simultaneous_controls_encodable(events, first_unproven_event(events, base)))
    return schedule_error("incompatible simultaneous receive controls");

  ResumePoint resume;
  size_t next_row = 0;
  size_t next_event = 0;
  if (base.encoding != nullptr) {
    const Chunks<Checkpoint>& checkpoints = base.encoding->checkpoints;
    const size_t unchanged_rows = std::min(base.unchanged_rows, rows.size());
    const size_t unchanged_events = std::min(base.unchanged_events, events.size());
    for (size_t i = checkpoints.size(); i-- > 0;) {
      const Checkpoint& c = checkpoints[i];
      if (!checkpoint_valid(c, rows, events, horizon, unchanged_rows, unchanged_events)) continue;
      resume = ResumePoint{.checkpoints = i + 1, .words = c.word_len};
      state.word_base = c.word_len;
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
    VEXA_TRY_VOID(append_receive_events_record(
        state, events.subspan(next_event, end - next_event), row.offset, true,
        CheckpointContext{.sender_index = i, .event_base = next_event}));
    next_event = end;
    while (end < events.size() && events[end].time <= row.end) ++end;
    VEXA_TRY_VOID(append_sender_message(state, row, events.subspan(next_event, end - next_event)));
    next_event = end;
    state.checkpoints.push_back(Checkpoint{
        .pair = false,
        .limit = 0,
        .sender_index = checkpoint_index(i + 1),
        .event_index = checkpoint_index(next_event),
        .word_len = checkpoint_index(state.word_count()),
        .cycle = state.cursor,
    });
  }
  VEXA_TRY_VOID(append_receive_events_record(
      state, events.subspan(next_event), horizon, true,
      CheckpointContext{.sender_index = rows.size(), .event_base = next_event}));
  state.words.push_back(kReturnWord);
  return resume;
}

void extend_encoding(EncodedSchedule& encoding, ResumePoint resume, const EncoderState& tail) {
  encoding.words.replace_from(resume.words, tail.words);
  Chunks<Checkpoint>& checkpoints = encoding.checkpoints;
  size_t keep = resume.checkpoints;
  // The progress of the checkpoint before the tail's first, in the full
  // sequence: the resume point, or the start of the program.
  const uint32_t resumed_at = keep == 0 ? 0 : checkpoint_progress(checkpoints[keep - 1]);
  // Progress only grows along the tail: when its last checkpoint is in the
  // final stretch of the resume point, so is every one before it (the usual
  // case, a tail of a few groups). The final stretch then goes on: every
  // checkpoint kept up to the resume point stays, and the whole tail
  // belongs to that stretch.
  if (tail.checkpoints.empty() ||
      !begins_final_checkpoint_stretch(resumed_at, checkpoint_progress(tail.checkpoints.back()))) {
    checkpoints.replace_from(keep, tail.checkpoints);
    return;
  }
  // The tail's last checkpoint that begins a final stretch, if any, and how
  // many of the tail's checkpoints before it begin a stretch.
  std::optional<size_t> final_begin;
  size_t stretch_begins = 0;
  size_t begins_before_final = 0;
  uint32_t prior = resumed_at;
  for (size_t i = 0; i < tail.checkpoints.size(); ++i) {
    const uint32_t progress = checkpoint_progress(tail.checkpoints[i]);
    if (begins_final_checkpoint_stretch(prior, progress)) {
      final_begin = i;
      begins_before_final = stretch_begins;
    }
    if (begins_checkpoint_stretch(prior, progress)) ++stretch_begins;
    prior = progress;
  }
  internal_assert(final_begin.has_value(), "a tail leaving its final stretch begins another");
  // The tail begins a new final stretch, so the kept checkpoints after the
  // last that begins a stretch go: they were kept for the old final stretch.
  // In the kept list a checkpoint begins a stretch exactly when its kept
  // predecessor lies in an earlier one, since the first of every stretch is
  // kept.
  const auto begins_kept = [&](size_t i) {
    const uint32_t before = i == 0 ? 0 : checkpoint_progress(checkpoints[i - 1]);
    return begins_checkpoint_stretch(before, checkpoint_progress(checkpoints[i]));
  };
  while (keep > 0 && !begins_kept(keep - 1)) --keep;
  checkpoints.truncate_for(keep, begins_before_final + (tail.checkpoints.size() - *final_begin));
  prior = resumed_at;
  for (size_t i = 0; i < tail.checkpoints.size(); ++i) {
    const uint32_t progress = checkpoint_progress(tail.checkpoints[i]);
    if (i >= *final_begin || begins_checkpoint_stretch(prior, progress))
      checkpoints.push(tail.checkpoints[i]);
    prior = progress;
  }
}

ExchangeResult<EncodedSchedule> build_scheduled_program(
    std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
    uint32_t horizon, const std::optional<PreviousEncoding>& previous) {
  EncodingBase base;
  if (previous && previous->encoding) {
    base = EncodingBase{.encoding = previous->encoding.get(),
                        .unchanged_rows = previous->unchanged_rows,
                        .unchanged_events = previous->unchanged_events};
  }
  EncoderState state;
  VEXA_TRY(const ResumePoint resume, encode_program_tail(rows, events, horizon, base, state));
  EncodedSchedule out;
  if (resume != ResumePoint{}) out = *base.encoding;
  extend_encoding(out, resume, state);
  return out;
}

}  // namespace vexa
