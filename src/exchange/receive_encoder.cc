#include "exchange/receive_encoder.h"

#include <algorithm>

#include "exchange/detail/delay_run.h"
#include "exchange/detail/pic_pair_controls.h"
#include "exchange/detail/receive_group.h"
#include "fabric/instruction.h"
#include "support/try.h"

namespace vexa {
namespace {

// How far ahead of its effect a control can be issued.
constexpr uint32_t kPicHorizon = 128;
constexpr uint32_t kXpicHorizon = 4096;

// One control alone: wait until it is within its issue horizon, then issue it
// with the advance that makes it complete exactly at its time.
[[nodiscard]] ExchangeResult<void> encode_single(EncoderState& state, const ReceiveEvent& event) {
  const uint32_t t = event.time;
  if (t < state.cursor) return schedule_error("receive event order");
  if (t == state.cursor) return schedule_error("receive control issue interval");
  // An event holds a PIC or an XPIC control.
  const bool pic = classify(event.word()) == InstructionClass::PicControl;
  const uint32_t horizon = pic ? kPicHorizon : kXpicHorizon;
  if (t - state.cursor > horizon) append_delay_run(state, t - horizon - state.cursor);
  const uint32_t advance = t - state.cursor - 1;
  if (pic) {
    if (advance > 127) return schedule_error("PIC delay advance overflow");
    state.words.push_back(pic_control_word(pic_value(event.word()), advance));
  } else {
    if (advance > 4095) return schedule_error("XPIC delay advance overflow");
    state.words.push_back(xpic_control_word(xpic_value(event.word()), advance));
  }
  state.cursor = t;
  return {};
}

// Brings the cursor forward by `cycles` so that the next word lands on an even
// index: one Delay more than a plain run when the parity is wrong. The Delays
// are front-loaded (each as long as possible, every later one at least 1).
[[nodiscard]] ExchangeResult<void> append_aligned_wait(EncoderState& state, uint32_t cycles) {
  uint64_t count = (uint64_t{cycles} + kMaximumDelay - 1) / kMaximumDelay;
  if ((state.word_count() + count) % 2 == 1) ++count;
  if (count > cycles) return instruction_alignment_error();
  uint32_t remaining = cycles;
  for (uint64_t left = count; left > 0; --left) {
    const auto take =
        static_cast<uint32_t>(std::min<uint64_t>(kMaximumDelay, remaining - (left - 1)));
    state.words.push_back(delay_word(take));
    remaining -= take;
  }
  state.cursor += cycles;
  return {};
}

// Two controls in one cycle: a receive-only PicPair send issued the cycle
// before, as long as the cycles up to `last` allow (at most 64 words).
[[nodiscard]] ExchangeResult<void> encode_pair(EncoderState& state, const ReceiveEvent& a,
                                               const ReceiveEvent& b, uint32_t last, bool align) {
  const uint32_t t = a.time;
  if (t == 0) return schedule_error("receive control at phase entry");
  if (t - 1 < state.cursor) return schedule_error("plan delay order");
  const uint32_t wait = t - 1 - state.cursor;
  if (align) {
    VEXA_TRY_VOID(append_aligned_wait(state, wait));
  } else {
    append_delay_run(state, wait);
  }
  if (last < state.cursor) return schedule_error("receive control order");
  if (last == state.cursor) return schedule_error("empty SENDPICP interval");
  VEXA_TRY(const PicPairControls& controls, identify_pic_pair(a, b));
  const uint32_t words = std::min<uint32_t>(last - state.cursor, 64);
  const PicPairWords send =
      pic_pair_send_words(words, 0, 0, controls.pic->word(), controls.xpic->word());
  state.words.push_back(send.first);
  state.words.push_back(send.second);
  state.cursor += words;
  return {};
}

}  // namespace

ExchangeResult<void> append_receive_events_record(EncoderState& state,
                                                  std::span<const ReceiveEvent> events,
                                                  uint32_t limit, bool align,
                                                  CheckpointContext context) {
  for (size_t begin = 0; begin < events.size();) {
    const size_t end = receive_group_end(events, begin);
    const bool pair = end - begin == 2;
    // The last cycle this group may occupy: up to the next group's effect.
    uint32_t last = limit;
    if (end < events.size()) last = events[end].time == 0 ? 0 : events[end].time - 1;
    auto encoded = pair ? encode_pair(state, events[begin], events[begin + 1], last, align)
                        : encode_single(state, events[begin]);
    if (!encoded) return encoded;
    state.checkpoints.push_back(Checkpoint{
        .pair = pair,
        .limit = last,
        .sender_index = checkpoint_index(context.sender_index),
        .event_index = checkpoint_index(context.event_base + end),
        .word_len = checkpoint_index(state.word_count()),
        .cycle = state.cursor,
    });
    begin = end;
  }
  if (limit < state.cursor) return schedule_error("plan delay order");
  append_delay_run(state, limit - state.cursor);
  return {};
}

}  // namespace vexa
