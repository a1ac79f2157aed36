#include "exchange/sender_encoder.h"

#include <algorithm>
#include <cstddef>

#include "exchange/detail/delay_run.h"
#include "exchange/detail/pic_pair_controls.h"
#include "exchange/detail/receive_group.h"
#include "support/checked.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr uint32_t kExplicitSendMaximum = 64;
constexpr uint32_t kOffsetSendMaximum = 4096;
constexpr uint32_t kPicSendMaximum = 64;
constexpr uint32_t kPicPairOperandMaximum = 0x3FFFF;

// The split of `count` payload words into send instructions: a first chunk
// (at most 64 words while the Explicit send is due, else 4096), then chunks of
// at most 4096, optionally with chunk `split` cut into 1 word and the rest.
// Computed arithmetically so that no list has to be built.
struct PayloadChunks {
  uint32_t first = 0;
  uint32_t full_count = 0;  // chunks of 4096 after the first
  uint32_t tail = 0;        // a last chunk below 4096 (0: none)
  size_t split = SIZE_MAX;  // index of the chunk emitted as 1 + rest

  [[nodiscard]] size_t count() const {
    return (first > 0 ? 1 : 0) + full_count + (tail > 0 ? 1 : 0);
  }
  [[nodiscard]] uint32_t size(size_t i) const {
    if (i == 0) return first;
    if (i <= full_count) return kOffsetSendMaximum;
    return tail;
  }
};

[[nodiscard]] PayloadChunks split_payload(uint32_t count, bool initial_due) {
  PayloadChunks chunks;
  chunks.first = std::min(count, initial_due ? kExplicitSendMaximum : kOffsetSendMaximum);
  const uint32_t rest = count - chunks.first;
  chunks.full_count = rest / kOffsetSendMaximum;
  chunks.tail = rest % kOffsetSendMaximum;
  return chunks;
}

void push_payload_send(EncoderState& state, InstructionWord initial_send, uint8_t control,
                       SenderProgress& progress, uint32_t words) {
  if (progress.initial_sent) {
    state.words.push_back(offset_send_word(words, control));
  } else {
    state.words.push_back(explicit_send_word(words, send_operand(initial_send), control));
    progress.initial_sent = true;
  }
  state.cursor += words;
  progress.remaining -= words;
  progress.sent += words;
}

// The row's payload: the Explicit send that carries source and control, and
// the total of its Explicit and Offset sends.
struct RowPayload {
  InstructionWord initial_send = 0;
  uint32_t words = 0;
};

[[nodiscard]] ExchangeResult<RowPayload> scan_payload(const InstructionRow& row) {
  RowPayload payload;
  bool found = false;
  for (InstructionWord w : row) {
    uint32_t words = 0;
    switch (classify(w)) {
      case InstructionClass::ExplicitSend:
        if (found) return schedule_error("multiple initial sends");
        found = true;
        payload.initial_send = w;
        words = send_words(w);
        break;
      case InstructionClass::OffsetSend:
        words = offset_send_words(w);
        break;
      default:
        continue;
    }
    auto sum = checked_add(payload.words, words);
    if (!sum) return schedule_error("sender payload overflow");
    payload.words = *sum;
  }
  if (!found) return schedule_error("sender payload");
  return payload;
}

// How many payload words the send carrying the receive controls of the
// group [begin, end) runs: until the next group's carrier is due, or the
// row's end after the last, one word less where a following PicPair send
// would otherwise start on an odd word index, and no more than remain.
[[nodiscard]] ExchangeResult<uint32_t> carrier_words(const EncoderState& state,
                                                     std::span<const ReceiveEvent> events,
                                                     size_t begin, size_t end, uint32_t row_end,
                                                     uint32_t remaining) {
  const int64_t until = end < events.size() ? int64_t{events[end].time} - 1 : int64_t{row_end};
  int64_t span = until - int64_t{state.cursor};
  if (span < 0) return schedule_error("send control order");
  const bool next_pair = end < events.size() && receive_group_end(events, end) - end == 2;
  if (next_pair && span > 1 && (state.word_count() + (end - begin)) % 2 == 1) --span;
  const uint32_t words = static_cast<uint32_t>(std::min<int64_t>(span, remaining));
  if (words == 0) return schedule_error("empty receive-control continuation");
  return std::min(words, kPicSendMaximum);
}

// Pushes the send of `words` payload words that carries one receive
// control, or a PIC and an XPIC control as one SENDPICP.
[[nodiscard]] ExchangeResult<void> push_control_send(EncoderState& state,
                                                     std::span<const ReceiveEvent> group,
                                                     uint32_t words, uint32_t base_operand,
                                                     uint8_t control,
                                                     const SenderProgress& progress) {
  if (group.size() == 1) {
    const ReceiveEvent& event = group[0];
    const bool pic = !is_xpic_kind(event.kind());
    const uint32_t value = pic ? pic_value(event.word()) : xpic_value(event.word());
    state.words.push_back(pic_send_word(words, value, pic));
    return {};
  }
  auto operand = checked_add(base_operand, progress.sent);
  if (!operand) return schedule_error("SENDPICP source overflow");
  if (*operand > kPicPairOperandMaximum) return schedule_error("SENDPICP operand");
  VEXA_TRY(const PicPairControls& controls, identify_pic_pair(group[0], group[1]));
  const PicPairWords send =
      pic_pair_send_words(words, *operand, control, controls.pic->word(), controls.xpic->word());
  state.words.push_back(send.first);
  state.words.push_back(send.second);
  return {};
}

// Pushes the payload left after the last control: the Explicit send first
// if it is not sent yet, then Offset sends up to the row's end. A payload
// that cannot end at the row's end is refused before the cursor could leave
// 32 bits.
[[nodiscard]] ExchangeResult<void> push_payload_rest(EncoderState& state,
                                                     InstructionWord initial_send, uint8_t control,
                                                     SenderProgress& progress, uint32_t row_end) {
  if (!progress.initial_sent) {
    if (progress.remaining == 0) return schedule_error("initial send size");
    push_payload_send(state, initial_send, control, progress,
                      std::min(progress.remaining, kExplicitSendMaximum));
  }
  if (uint64_t{state.cursor} + progress.remaining != row_end)
    return schedule_error("sender payload horizon");
  while (progress.remaining > 0)
    push_payload_send(state, initial_send, control, progress,
                      std::min(progress.remaining, kOffsetSendMaximum));
  return {};
}

}  // namespace

ExchangeResult<void> emit_sender_words(EncoderState& state, InstructionWord initial_send,
                                       uint8_t control, SenderProgress& progress, uint32_t count,
                                       bool align) {
  if (count > progress.remaining) return schedule_error("sender payload overflow");
  if (count == 0) {
    // A control cannot ride on the first payload word: the Explicit send
    // must come first and carries no control.
    if (!progress.initial_sent) return schedule_error("unencodable initial send control");
    if (align && state.word_count() % 2 == 1) return instruction_alignment_error();
    return {};
  }
  PayloadChunks chunks = split_payload(count, !progress.initial_sent);
  if (align && (state.word_count() + chunks.count()) % 2 == 1) {
    // One instruction more restores the parity: cut the last chunk that can
    // spare a word into 1 word and the rest.
    for (size_t i = chunks.count(); i-- > 0;) {
      if (chunks.size(i) >= 2) {
        chunks.split = i;
        break;
      }
    }
    if (chunks.split == SIZE_MAX) return instruction_alignment_error();
  }
  for (size_t i = 0; i < chunks.count(); ++i) {
    const uint32_t size = chunks.size(i);
    const uint32_t head = i == chunks.split ? 1 : size;
    if (!progress.initial_sent && (head < 1 || head > kExplicitSendMaximum))
      return schedule_error("initial send size");
    push_payload_send(state, initial_send, control, progress, head);
    if (head != size) push_payload_send(state, initial_send, control, progress, size - head);
  }
  if (align && state.word_count() % 2 == 1) return instruction_alignment_error();
  return {};
}

ExchangeResult<void> append_sender_message(EncoderState& state, const ScheduledSenderRow& row,
                                           std::span<const ReceiveEvent> events) {
  if (row.offset < state.cursor) return schedule_error("plan delay order");
  append_delay_run(state, row.offset - state.cursor);
  VEXA_TRY(const RowPayload& payload, scan_payload(row.row));
  const InstructionWord initial_send = payload.initial_send;
  const uint8_t control = send_control(initial_send);
  const uint32_t base_operand = send_operand(initial_send);
  SenderProgress progress{.remaining = payload.words};

  for (size_t begin = 0; begin < events.size();) {
    const size_t end = receive_group_end(events, begin);
    const uint32_t u = events[begin].time;
    if (u == 0) return schedule_error("send control at phase entry");
    if (u <= state.cursor) return schedule_error("send control order");
    if (u - state.cursor - 1 >= progress.remaining)
      return schedule_error("send control beyond payload");
    // Plain words up to the cycle before the control takes effect.
    VEXA_TRY_VOID(emit_sender_words(state, initial_send, control, progress, u - state.cursor - 1,
                                    end - begin == 2));
    VEXA_TRY(const uint32_t words,
             carrier_words(state, events, begin, end, row.end, progress.remaining));
    VEXA_TRY_VOID(push_control_send(state, events.subspan(begin, end - begin), words, base_operand,
                                    control, progress));
    state.cursor += words;
    progress.remaining -= words;
    progress.sent += words;
    begin = end;
  }
  return push_payload_rest(state, initial_send, control, progress, row.end);
}

}  // namespace vexa
