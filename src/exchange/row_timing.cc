#include "exchange/row_timing.h"

#include <algorithm>
#include <cstddef>

#include "support/checked.h"
#include "support/try.h"

namespace vexa {
namespace {

// Index of the first Return among words first..=8 of a row, or nothing.
[[nodiscard]] std::optional<size_t> return_index(const InstructionRow& row, size_t first) {
  for (size_t i = first; i < row.size(); ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return std::nullopt;
}

[[nodiscard]] bool is_payload_send(InstructionWord w) {
  const InstructionClass c = classify(w);
  return c == InstructionClass::ExplicitSend || c == InstructionClass::OffsetSend;
}

[[nodiscard]] ReceiveEvent xpic_event(uint32_t time, InstructionWord word) {
  return {time, word, xpic_event_kind(xpic_value(word))};
}

[[nodiscard]] ReceiveEvent pic_event(uint32_t time, InstructionWord word) {
  return {time, word, pic_event_kind(pic_value(word))};
}

// Adds `offset` to a present time.
[[nodiscard]] bool shift(std::optional<uint32_t>& time, uint32_t offset) {
  if (!time) return true;
  const std::optional<uint32_t> shifted = checked_add(*time, offset);
  if (!shifted) return false;
  time = shifted;
  return true;
}

// The first kind-6 event at `time`, the one that starts the paired format.
[[nodiscard]] const ReceiveEvent* format_start_event(const RowReceiveEvents& events,
                                                     uint32_t time) {
  const auto it = std::ranges::find_if(
      events, [&](const ReceiveEvent& e) { return e.kind() == kPairedFormat && e.time == time; });
  return it == events.end() ? nullptr : &*it;
}

// Sorts the events of a window by time, keeping row order among equal times
// (an insertion sort: a window holds a handful of events, and the library's
// stable sort would allocate a buffer), and checks that events sharing a cycle
// can be issued together.
[[nodiscard]] ExchangeResult<void> sort_window_events(RowReceiveEvents& events) {
  for (size_t i = 1; i < events.size(); ++i) {
    const ReceiveEvent moving = events[i];
    size_t j = i;
    for (; j > 0 && events[j - 1].time > moving.time; --j) events[j] = events[j - 1];
    events[j] = moving;
  }
  for (size_t i = 0; i < events.size();) {
    size_t j = i + 1;
    while (j < events.size() && events[j].time == events[i].time) ++j;
    if (j - i > 2 ||
        (j - i == 2 && !simultaneous_pair_allowed(events[i].kind(), events[i + 1].kind())))
      return schedule_error("incompatible simultaneous receive controls");
    i = j;
  }
  return {};
}

// Walks receive row `row` up to its Return at `end` from cycle `start`,
// collecting its controls (at the cycles they take effect) and its horizon
// into `timing`.
[[nodiscard]] ExchangeResult<void> walk_receive_row(const InstructionRow& row, size_t end,
                                                    uint32_t start, ReceiveRowTiming& timing) {
  timing.events.reserve(row.size());
  uint32_t cycle = start;
  for (size_t i = 1; i < end; ++i) {
    const InstructionWord w = row[i];
    const InstructionClass c = classify(w);
    if (c == InstructionClass::PicPairSend) {
      // Its controls take effect one cycle after the send is issued.
      const std::optional<uint32_t> effect = checked_add(cycle, 1);
      const std::optional<uint32_t> next = checked_add(cycle, send_words(w));
      if (!effect || !next) return schedule_error("receive event horizon overflow");
      const InstructionWord second = i + 1 < row.size() ? row[i + 1] : 0;
      const uint32_t pic = (second & 0x3FFFFu) | ((w >> 27) & 1u) << 18;
      timing.events.push_back(xpic_event(*effect, xpic_control_word(second >> 18, 0)));
      timing.events.push_back(pic_event(*effect, pic_control_word(pic, 0)));
      cycle = *next;
      ++i;
      continue;
    }
    const std::optional<uint32_t> next = checked_add(cycle, instruction_duration(w));
    if (!next) return schedule_error("receive event horizon overflow");
    cycle = *next;
    // A control takes effect when its instruction completes.
    if (c == InstructionClass::XpicControl) timing.events.push_back(xpic_event(cycle, w));
    if (c == InstructionClass::PicControl) timing.events.push_back(pic_event(cycle, w));
  }
  timing.horizon = cycle;
  return {};
}

// Notes the cycles of the source, teardown, pointer and paired format
// controls among the events of `timing`, each of which a row sets once.
[[nodiscard]] ExchangeResult<void> note_receive_controls(ReceiveRowTiming& timing) {
  for (const ReceiveEvent& e : timing.events) {
    switch (e.kind()) {
      case kSource:
      case kPairedSource:
        if (timing.source) return schedule_error("multiple receive sources");
        timing.source = e.time;
        break;
      case kTeardown:
      case kPairedTeardown:
        if (timing.teardown) return schedule_error("multiple receive teardowns");
        timing.teardown = e.time;
        break;
      case kPairedPointer:
      case kPointer:
        if (timing.pointer) return schedule_error("multiple receive pointers");
        timing.pointer = e.time;
        timing.pointer_address = (pic_value(e.word()) & 0x3FFFFu) * 4;
        break;
      default: {
        const uint32_t format = pic_value(e.word()) & 0x3FFFFu;
        if (format == 1 || format == 2) {
          if (timing.format_start) return schedule_error("multiple paired format starts");
          timing.format_start = e.time;
          break;
        }
        if (format != 0) return schedule_error("paired receive format value");
        if (timing.format_end) return schedule_error("multiple paired format ends");
        timing.format_end = e.time;
        break;
      }
    }
  }
  return {};
}

// Whether the window of a row timed as `timing`, whose format start is the
// event `format_start` (null: none), placed at `offset` (which the row's
// times fit at), drops that start: the tile's previous paired receive ends
// exactly there in the same format.
[[nodiscard]] bool merges_format(const ReceiveRowTiming& timing, const ReceiveEvent* format_start,
                                 uint32_t offset, const std::optional<LastReceive>& last) {
  return format_start != nullptr && last &&
         last->format_value == (pic_value(format_start->word()) & 0x3FFFFu) &&
         last->format_end == *timing.format_start + offset;
}

}  // namespace

ExchangeResult<SenderRowTiming> sender_row_timing(const InstructionRow& row, uint32_t start) {
  if (row[0] != kPhaseEntrySync) return schedule_error("sender row entry");
  if (row[1] == kReturnWord) return schedule_error("sender payload");
  const std::optional<size_t> end = return_index(row, 2);
  if (!end) return schedule_error("sender row return");

  uint32_t cycle = start;
  std::optional<uint32_t> payload_start;
  uint32_t payload_end = 0;
  for (size_t i = 1; i < *end; ++i) {
    const InstructionWord w = row[i];
    const bool payload = is_payload_send(w);
    if (payload && !payload_start) payload_start = cycle;
    const std::optional<uint32_t> next = checked_add(cycle, instruction_duration(w));
    if (!next) return schedule_error("sender event horizon overflow");
    cycle = *next;
    if (payload) payload_end = cycle;
    // A PicPair send is one instruction of two words: its second word takes no time.
    if (classify(w) == InstructionClass::PicPairSend) ++i;
  }
  if (!payload_start) return schedule_error("sender payload");
  return SenderRowTiming{*payload_start, payload_end, cycle};
}

ExchangeResult<SenderRowTiming> sender_row_timing_from_base(const SenderRowTiming& base,
                                                            uint32_t start) {
  // The walk's cycles only grow, so it overflows exactly when its last one,
  // the Return, does; the payload cycles come before it.
  const std::optional<uint32_t> horizon = checked_add(base.horizon, start);
  if (!horizon) return schedule_error("sender event horizon overflow");
  return SenderRowTiming{base.payload_start + start, base.payload_end + start, *horizon};
}

ExchangeResult<ReceiveRowTiming> receive_row_timing(const InstructionRow& row, uint32_t start) {
  ReceiveRowTiming timing;
  VEXA_TRY_VOID(time_receive_row(row, start, timing));
  return timing;
}

ExchangeResult<void> time_receive_row(const InstructionRow& row, uint32_t start,
                                      ReceiveRowTiming& timing) {
  if (row[0] != kPhaseEntrySync) return schedule_error("receive row entry");
  const std::optional<size_t> end = return_index(row, 1);
  if (!end) return schedule_error("receive row return");

  VEXA_TRY_VOID(walk_receive_row(row, *end, start, timing));
  VEXA_TRY_VOID(note_receive_controls(timing));

  if (timing.format_start) {
    if (!timing.format_end) return schedule_error("incomplete paired receive format");
    // Inside a paired receive the pointer addresses 64-bit items.
    for (ReceiveEvent& e : timing.events) {
      if (e.kind() == kPointer) e.set_kind(kPairedPointer);
    }
    timing.paired = true;
    return {};
  }
  const bool paired_mux = std::ranges::any_of(timing.events, [](const ReceiveEvent& e) {
    return e.kind() == kPairedSource || e.kind() == kPairedTeardown;
  });
  if (paired_mux) return schedule_error("incomplete paired receive format");
  if (!timing.source || !timing.teardown) return schedule_error("incomplete ordinary receive mux");
  return {};
}

ExchangeResult<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& timing,
                                                              uint32_t offset) {
  ReceiveRowTiming shifted = timing;
  for (ReceiveEvent& e : shifted.events) {
    const std::optional<uint32_t> time = checked_add(e.time, offset);
    if (!time) return schedule_error("receive offset overflow");
    e.time = *time;
  }
  const std::optional<uint32_t> horizon = checked_add(timing.horizon, offset);
  if (!horizon || !shift(shifted.teardown, offset) || !shift(shifted.source, offset) ||
      !shift(shifted.format_start, offset) || !shift(shifted.format_end, offset) ||
      !shift(shifted.pointer, offset))
    return schedule_error("receive offset overflow");
  shifted.horizon = *horizon;
  return shifted;
}

uint32_t latest_receive_cycle(const ReceiveRowTiming& timing) {
  uint32_t latest = timing.horizon;
  for (const ReceiveEvent& e : timing.events) latest = std::max(latest, e.time);
  for (const std::optional<uint32_t>& time :
       {timing.teardown, timing.source, timing.format_start, timing.format_end, timing.pointer}) {
    if (time) latest = std::max(latest, *time);
  }
  return latest;
}

ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t items,
    const std::optional<LastReceive>& last) {
  return placed_receive_window(timing, latest_receive_cycle(timing), offset, items, last);
}

ExchangeResult<ScheduledReceiverWindow> placed_receive_window(
    const ReceiveRowTiming& timing, uint32_t latest, uint32_t offset, uint32_t items,
    const std::optional<LastReceive>& last) {
  // The row is placed at the offset without a moved copy of its timing.
  if (!checked_add(latest, offset)) return schedule_error("receive offset overflow");

  ScheduledReceiverWindow window;
  window.pointer_address = timing.pointer_address;
  const std::optional<uint32_t> source = timing.source ? timing.source : timing.format_start;
  if (!source) return schedule_error("receive source timing");
  window.source = *source + offset;
  const std::optional<uint32_t> source_ready = checked_add(window.source, items);
  if (!source_ready) return schedule_error("receive source timing overflow");
  window.source_ready = *source_ready;

  // A paired receive that starts exactly where the tile's previous one ended,
  // in the same format, needs no new format start.
  const ReceiveEvent* format_start =
      timing.format_start ? format_start_event(timing.events, *timing.format_start) : nullptr;
  window.format_merged = merges_format(timing, format_start, offset, last);
  // An ordinary receive that lands right after the previous one's data keeps
  // the pointer where the previous receive left it.
  const bool continue_pointer = last && !timing.paired && !last->paired && last->next_address &&
                                last->next_address == timing.pointer_address;

  if (!timing.pointer) return schedule_error("receive pointer event");
  window.pointer = *timing.pointer + offset;
  const std::optional<uint32_t> payload_ready = checked_add(window.pointer, items);
  if (!payload_ready) return schedule_error("receive payload timing overflow");
  window.payload_ready = *payload_ready;
  window.end = std::max({window.source_ready, window.payload_ready, timing.horizon + offset});

  window.events.reserve(timing.events.size());
  for (const ReceiveEvent& e : timing.events) {
    if (window.format_merged && &e == format_start) continue;
    if (continue_pointer && e.kind() == kPointer) continue;
    ReceiveEvent kept = e;
    // The multiplexer is released as soon as the last item has passed it.
    kept.time = kept.kind() == kTeardown ? window.source_ready : e.time + offset;
    window.events.push_back(kept);
  }
  VEXA_TRY_VOID(sort_window_events(window.events));
  return window;
}

bool move_receive_window(const ReceiveRowTiming& timing, uint32_t latest,
                         ScheduledReceiverWindow& window, uint32_t from, uint32_t to,
                         const std::optional<LastReceive>& last) {
  if (to <= from || window.format_merged) return false;
  // Every time of the window lies at or before its end, and every time of
  // the row at or before its latest: when both fit at `to`, so does each sum
  // the window is made of, and it moves as a whole (the events keep their
  // order, the pointer is continued or not as before).
  const uint32_t by = to - from;
  if (!checked_add(latest, to) || !checked_add(window.end, by)) return false;
  if (timing.format_start &&
      merges_format(timing, format_start_event(timing.events, *timing.format_start), to, last))
    return false;
  window.source += by;
  window.source_ready += by;
  window.pointer += by;
  window.payload_ready += by;
  window.end += by;
  for (ReceiveEvent& e : window.events) e.time += by;
  return true;
}

}  // namespace vexa
