/*
 * Keeps one tile's program encoded as its lists change, redoing only the part after the point
 * where the earlier encoding still holds. A list change either retires the cached encoding, lowers
 * the unchanged counts and lets a later query encode again, or hands over a finished tail to
 * install. Both paths join the kept prefix and the new tail in the same helper. The const queries
 * share the mutable cache without a lock, so concurrent calls on one schedule need outside
 * synchronization.
 */
#include "exchange/tile_program_schedule.h"

#include <algorithm>
#include <utility>

#include "exchange/program_assembly.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {

namespace {

// The base cut to `resume` and extended by `tail`. `base` is released before
// the cut, so that chunks nothing else holds are extended in place.
[[nodiscard]] std::shared_ptr<EncodedSchedule> extended(std::shared_ptr<const EncodedSchedule> base,
                                                        ResumePoint resume,
                                                        const EncoderState& tail) {
  EncodedSchedule next;
  // A default resume point keeps nothing, so the copy is skipped and `base` may be null.
  if (resume != ResumePoint{}) next = *base;
  base.reset();
  extend_encoding(next, resume, tail);
  return std::make_shared<EncodedSchedule>(std::move(next));
}

}  // namespace

ExchangeResult<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded() const {
  if (encoding) return encoding;
  EncoderState tail;
  return encoded(tail);
}

ExchangeResult<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded(
    EncoderState& tail) const {
  if (encoding) return encoding;
  const EncodingBase base = encoding_base(sender_rows.size(), receive_events.size());
  // `base` points into `previous` without owning it, so `previous` must outlive this call. A
  // failure returns here with `previous` intact, ready for another attempt.
  VEXA_TRY(const ResumePoint resume,
           encode_program_tail(sender_rows, receive_events, horizon, base, tail));
  std::shared_ptr<const EncodedSchedule> earlier;
  // Moved rather than copied: a reference left in `previous` would keep the old chunks shared.
  if (previous) earlier = std::move(previous->encoding);
  previous.reset();
  encoding = extended(std::move(earlier), resume, tail);
  return encoding;
}

ExchangeResult<std::vector<InstructionWord>> TileProgramSchedule::program_words(
    EncoderState& tail) const {
  if (encoding) return flatten(encoding->words);
  const EncodingBase base = encoding_base(sender_rows.size(), receive_events.size());
  VEXA_TRY(const ResumePoint resume,
           encode_program_tail(sender_rows, receive_events, horizon, base, tail));
  std::vector<InstructionWord> words;
  words.reserve(resume.words + tail.words.size());
  // With 40 words kept and a tail of 10, the result is the base's first 40 followed by those 10.
  // At zero there may be no base to read.
  if (resume.words > 0) base.encoding->words.append_prefix_to(words, resume.words);
  words.insert(words.end(), tail.words.begin(), tail.words.end());
  return words;
}

ExchangeResult<void> TileProgramSchedule::encodable(EncoderState& tail) const {
  if (encoding) return {};
  VEXA_TRY_VOID(encode_program_tail(sender_rows, receive_events, horizon,
                                    encoding_base(sender_rows.size(), receive_events.size()),
                                    tail));
  return {};
}

EncodingBase TileProgramSchedule::encoding_base(size_t unchanged_rows,
                                                size_t unchanged_events) const {
  if (encoding)
    return {.encoding = encoding.get(),
            .unchanged_rows = unchanged_rows,
            .unchanged_events = unchanged_events};
  // The smaller count wins: if 5 rows survived earlier changes and this one keeps 3, only 3 match
  // the old encoding.
  if (previous && previous->encoding)
    return {.encoding = previous->encoding.get(),
            .unchanged_rows = std::min(previous->unchanged_rows, unchanged_rows),
            .unchanged_events = std::min(previous->unchanged_events, unchanged_events)};
  return {};
}

std::shared_ptr<const EncodedSchedule> TileProgramSchedule::resumable_encoding() const {
  if (encoding) return encoding;
  if (previous) return previous->encoding;
  return nullptr;
}

void TileProgramSchedule::install_encoding(std::shared_ptr<const EncodedSchedule> base,
                                           ResumePoint resume, const EncoderState& tail) {
  previous.reset();
  if (base && base == encoding) {
    // The usual case: the change was made from the cached encoding, which
    // is extended in place unless a copy of this schedule shares it.
    base.reset();
    // The local reference is gone, so a count of 1 means this schedule alone; a reference still
    // held by the caller forces the copy below.
    if (encoding.use_count() == 1) {
      extend_encoding(*encoding, resume, tail);
      return;
    }
    base = std::move(encoding);
  }
  // Released first, so that chunks held by nothing else are extended in place.
  encoding.reset();
  encoding = extended(std::move(base), resume, tail);
}

void TileProgramSchedule::retire_encoding() {
  // Without a cached encoding the lists may already differ from `previous`;
  // its lowered counts stay as they are.
  if (!encoding) return;
  // This replaces the counts, so lowering them must come afterwards.
  previous = PreviousEncoding{.encoding = std::move(encoding),
                              .unchanged_rows = sender_rows.size(),
                              .unchanged_events = receive_events.size()};
  encoding = nullptr;
}

// Counts only fall: after changes at rows 2 and then 4, the count stays 2.
void TileProgramSchedule::lower_unchanged_rows(size_t index) {
  if (previous) previous->unchanged_rows = std::min(previous->unchanged_rows, index);
}

void TileProgramSchedule::lower_unchanged_events(size_t index) {
  if (previous) previous->unchanged_events = std::min(previous->unchanged_events, index);
}

}  // namespace vexa
