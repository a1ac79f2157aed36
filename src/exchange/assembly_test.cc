// Tile program assembly: fresh and resumed encodings, checkpoint validity,
// chunk sharing, and the once-cell of a tile schedule.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/encoding_fixtures.h"
#include "exchange/program_assembly.h"
#include "exchange/tile_program_schedule.h"
#include "exchange/tile_program_validation.h"
#include "fabric/decoder.h"
#include "fabric/instruction.h"

namespace vexa {
namespace {

using fixtures::format_at;
using fixtures::pointer_at;
using fixtures::sender_row_at;
using fixtures::source_at;
using fixtures::teardown_at;
using Words = std::vector<InstructionWord>;

Words encode_fresh(std::span<const ScheduledSenderRow> rows, std::span<const ReceiveEvent> events,
                   uint32_t horizon) {
  auto built = build_scheduled_program(rows, events, horizon);
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? flatten(built->words) : Words{};
}

TEST(ProgramAssembly, AnEmptyTileWaitsForItsHorizonAndReturns) {
  EXPECT_EQ(encode_fresh({}, {}, 1000), (Words{delay_word(1000), kReturnWord}));
  EXPECT_EQ(encode_fresh({}, {}, 0), (Words{kReturnWord}));
  auto built = build_scheduled_program({}, {}, 0);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->checkpoints.empty());
}

TEST(ProgramAssembly, APointerAndASourceInOneCycleAreOnePicPairSend) {
  const std::vector<ReceiveEvent> events = {pointer_at(50, 0x400), source_at(50, 9)};
  const PicPairWords pair = pic_pair_send_words(64, 0, 0, events[0].word(), events[1].word());
  // Word 0 is even, so the wait to cycle 49 takes two Delays.
  EXPECT_EQ(encode_fresh({}, events, 200), (Words{delay_word(48), delay_word(1), pair.first,
                                                  pair.second, delay_word(87), kReturnWord}));
}

TEST(ProgramAssembly, OnlyAPointerWithASourceOrTeardownMayShareACycle) {
  const std::vector<std::vector<ReceiveEvent>> cases = {
      {pointer_at(50, 0), source_at(50, 1), teardown_at(50)},
      {format_at(50, 1), source_at(50, 1)},
      {pointer_at(50, 0), format_at(50, 0)},
      {source_at(50, 1), teardown_at(50)},
  };
  for (const auto& events : cases) {
    auto built = build_scheduled_program({}, events, 200);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), ExchangeError::schedule("incompatible simultaneous receive controls"));
  }
}

TEST(ProgramAssembly, SenderRowsAndReceiveEventsInterleaveInTimeOrder) {
  const std::vector<ScheduledSenderRow> rows = {sender_row_at(100, 20, 0x10, 1)};
  const std::vector<ReceiveEvent> events = {source_at(40, 2), pointer_at(110, 0x40),
                                            teardown_at(300)};
  EXPECT_EQ(encode_fresh(rows, events, 400),
            (Words{xpic_control_word(2, 39), delay_word(60), explicit_send_word(9, 0x10, 1),
                   pic_send_word(11, 0x10, true), xpic_control_word(0x640, 179), delay_word(100),
                   kReturnWord}));
}

TEST(ProgramAssembly, AnEncoderFailureEndsTheAssembly) {
  const std::vector<ScheduledSenderRow> rows = {sender_row_at(100, 20, 0x10, 1)};
  const std::vector<ReceiveEvent> events = {pointer_at(101, 0x40)};
  auto built = build_scheduled_program(rows, events, 400);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), ExchangeError::schedule("unencodable initial send control"));
  auto short_horizon = build_scheduled_program(rows, {}, 119);
  ASSERT_FALSE(short_horizon);
  EXPECT_EQ(short_horizon.error(), ExchangeError::schedule("plan delay order"));
}

// Events every 10 cycles: one PIC control word each (a Delay pads nothing).
std::vector<ReceiveEvent> spaced_pointers(size_t count, uint32_t first) {
  std::vector<ReceiveEvent> events;
  for (size_t i = 0; i < count; ++i)
    events.push_back(
        pointer_at(first + 10 * static_cast<uint32_t>(i), 4 * static_cast<uint32_t>(i)));
  return events;
}

TEST(ProgramAssembly, AnEventAppendedLateSharesTheEarlierChunks) {
  // One word per event, and enough events that the checkpoints kept (one
  // per stretch) fill a chunk too: both lists have full chunks to share.
  constexpr size_t kChunk = Chunks<Checkpoint>::kChunkCapacity;
  const size_t count = kChunk * kCheckpointStretch + 100;
  const auto after_last = static_cast<uint32_t>(10 * count + 100);
  const uint32_t horizon = after_last + 2000;
  std::vector<ReceiveEvent> events = spaced_pointers(count, 10);
  auto earlier = build_scheduled_program({}, events, horizon);
  ASSERT_TRUE(earlier);
  ASSERT_GT(earlier->checkpoints.size(), kChunk);
  const auto shared = std::make_shared<const EncodedSchedule>(*earlier);
  events.push_back(teardown_at(after_last));
  PreviousEncoding previous{.encoding = shared, .unchanged_rows = 0, .unchanged_events = count};
  auto resumed = build_scheduled_program({}, events, horizon, previous);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(flatten(resumed->words), encode_fresh({}, events, horizon));
  // Every full chunk of words before the change is the same storage.
  const size_t full = count / kChunk;
  ASSERT_GT(resumed->words.chunk_count(), full);
  for (size_t i = 0; i < full; ++i)
    EXPECT_EQ(resumed->words.chunk_ptr(i), shared->words.chunk_ptr(i));
  EXPECT_EQ(resumed->checkpoints.chunk_ptr(0), shared->checkpoints.chunk_ptr(0));
  // The earlier encoding is left as it was.
  EXPECT_EQ(*shared, *earlier);
}

TEST(ProgramAssembly, AChangeBeforeTheFirstCheckpointStartsAfresh) {
  std::vector<ReceiveEvent> events = spaced_pointers(300, 20);
  auto earlier = build_scheduled_program({}, events, 5000);
  ASSERT_TRUE(earlier);
  const auto shared = std::make_shared<const EncodedSchedule>(*earlier);
  events.insert(events.begin(), source_at(5, 3));
  PreviousEncoding previous{.encoding = shared, .unchanged_rows = 0, .unchanged_events = 0};
  auto resumed = build_scheduled_program({}, events, 5000, previous);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(flatten(resumed->words), encode_fresh({}, events, 5000));
  EXPECT_NE(resumed->words.chunk_ptr(0), shared->words.chunk_ptr(0));
}

TEST(ProgramAssembly, APairCheckpointIsValidOnlyForTheLimitItWasEncodedWith) {
  // A pair at 10 with the horizon at 40 fills only 31 cycles; once the
  // horizon moves to 100 the same pair fills 64, so the encoding must not
  // resume after it.
  const std::vector<ReceiveEvent> events = {pointer_at(10, 0x40), source_at(10, 1)};
  auto earlier = build_scheduled_program({}, events, 40);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->checkpoints.size(), 1u);
  EXPECT_EQ(earlier->checkpoints[0].limit, 40u);
  PreviousEncoding previous{.encoding = std::make_shared<const EncodedSchedule>(*earlier),
                            .unchanged_rows = 0,
                            .unchanged_events = 2};
  auto resumed = build_scheduled_program({}, events, 100, previous);
  ASSERT_TRUE(resumed);
  const Words fresh = encode_fresh({}, events, 100);
  EXPECT_EQ(flatten(resumed->words), fresh);
  EXPECT_EQ(send_words(fresh[2]), 64u);
}

// The progress of each checkpoint an encoding keeps.
std::vector<uint32_t> kept_progress(const EncodedSchedule& encoding) {
  std::vector<uint32_t> progress;
  for (const Checkpoint& checkpoint : encoding.checkpoints)
    progress.push_back(checkpoint_progress(checkpoint));
  return progress;
}

// Progress from `first` to `last`, both included.
std::vector<uint32_t> progress_from(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t p = first; p <= last; ++p) out.push_back(p);
  return out;
}

TEST(ProgramAssembly, AnEncodingKeepsTheFirstCheckpointOfEveryStretchAndAllOfTheFinalOne) {
  // One checkpoint per lone pointer; their progress is 1, 2, 3, ...
  constexpr uint32_t s = kCheckpointStretch;
  constexpr uint32_t f = kFinalCheckpointStretch;
  static_assert(s == 2 * f, "the cases are worked for a final stretch of half a stretch");
  struct Case {
    size_t events;
    std::vector<uint32_t> kept;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      // No checkpoint begins a final stretch yet: every one is in the first.
      {f - 1, progress_from(1, f - 1)},
      {f, {f}},
      {s - 1, progress_from(f, s - 1)},
      {s, {s}},
      {s + 1, {s, s + 1}},
      {s + f + 2, {s, s + f, s + f + 1, s + f + 2}},
      {2 * s, {s, 2 * s}},
      {2 * s + 2, {s, 2 * s, 2 * s + 1, 2 * s + 2}},
  };
  for (const Case& c : cases) {
    auto built = build_scheduled_program({}, spaced_pointers(c.events, 10), 5000);
    ASSERT_TRUE(built) << c.events;
    EXPECT_EQ(kept_progress(*built), c.kept) << c.events;
  }
}

TEST(ProgramAssembly, AResumePointInTheFinalStretchGoesWhenANewStretchBegins) {
  // A stretch and one more event keep the stretch's first and the last;
  // appending up to two stretches resumes from the last, which then goes:
  // the two stretches' first ones remain, as encoded afresh.
  constexpr uint32_t s = kCheckpointStretch;
  std::vector<ReceiveEvent> events = spaced_pointers(s + 1, 10);
  auto earlier = build_scheduled_program({}, events, 5000);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(kept_progress(*earlier), (std::vector<uint32_t>{s, s + 1}));
  events = spaced_pointers(2 * s, 10);
  PreviousEncoding previous{.encoding = std::make_shared<const EncodedSchedule>(*earlier),
                            .unchanged_rows = 0,
                            .unchanged_events = s + 1};
  EncoderState tail;
  auto resume = encode_program_tail(
      {}, events, 5000,
      {.encoding = previous.encoding.get(), .unchanged_rows = 0, .unchanged_events = s + 1}, tail);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->checkpoints, 2u);
  auto resumed = build_scheduled_program({}, events, 5000, previous);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(kept_progress(*resumed), (std::vector<uint32_t>{s, 2 * s}));
  EXPECT_EQ(flatten(resumed->words), encode_fresh({}, events, 5000));
}

TEST(ProgramAssembly, AChangeInTheFinalStretchResumesFromTheCheckpointBeforeIt) {
  // Within the final stretch every checkpoint is kept, so an event inserted
  // just before the last re-encodes only the last two; ending still in that
  // stretch, all of it stays, as encoded afresh.
  constexpr uint32_t s = kCheckpointStretch;
  std::vector<ReceiveEvent> events = spaced_pointers(s + 8, 10);
  auto earlier = build_scheduled_program({}, events, 5000);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(kept_progress(*earlier), progress_from(s, s + 8));
  const uint32_t before_last = events[s + 6].time;
  events.insert(events.begin() + s + 7, teardown_at(before_last + 5));
  const EncodingBase base{.encoding = &*earlier, .unchanged_rows = 0, .unchanged_events = s + 7};
  EncoderState tail;
  auto resume = encode_program_tail({}, events, 5000, base, tail);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->checkpoints, 8u);
  EXPECT_EQ(tail.checkpoints.size(), 2u);
  PreviousEncoding previous{.encoding = std::make_shared<const EncodedSchedule>(*earlier),
                            .unchanged_rows = 0,
                            .unchanged_events = s + 7};
  auto resumed = build_scheduled_program({}, events, 5000, previous);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(kept_progress(*resumed), progress_from(s, s + 9));
  EXPECT_EQ(flatten(resumed->words), encode_fresh({}, events, 5000));
  auto fresh = build_scheduled_program({}, events, 5000);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kept_progress(*fresh), kept_progress(*resumed));
}

// ---- TileProgramSchedule ----------------------------------------------------

TEST(TileProgramSchedule, EncodingIsComputedOnceAndSharedByCopies) {
  TileProgramSchedule tile;
  tile.receive_events = spaced_pointers(5, 10);
  tile.horizon = 100;
  auto first = tile.encoded();
  ASSERT_TRUE(first);
  auto second = tile.encoded();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  const TileProgramSchedule copy = tile;
  EXPECT_EQ(copy.encoding.get(), first->get());
  auto from_copy = copy.encoded();
  ASSERT_TRUE(from_copy);
  EXPECT_EQ(from_copy->get(), first->get());
}

TEST(TileProgramSchedule, AFailureLeavesTheCellEmpty) {
  TileProgramSchedule tile;
  tile.receive_events = {pointer_at(50, 0), source_at(50, 1), teardown_at(50)};
  tile.horizon = 100;
  auto result = tile.encoded();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeError::schedule("incompatible simultaneous receive controls"));
  EXPECT_EQ(tile.encoding, nullptr);
}

// The check gives the encoding's outcome, error included, and caches nothing.
TEST(TileProgramSchedule, EncodableAgreesWithTheEncodingAndKeepsNothing) {
  TileProgramSchedule encodes;
  encodes.receive_events = spaced_pointers(5, 10);
  encodes.horizon = 100;
  TileProgramSchedule fails;
  fails.receive_events = {pointer_at(50, 0), source_at(50, 1), teardown_at(50)};
  fails.horizon = 100;
  EncoderState scratch;
  for (const TileProgramSchedule* tile : {&encodes, &fails}) {
    const ExchangeResult<void> checked = tile->encodable(scratch);
    EXPECT_EQ(tile->encoding, nullptr);
    const auto encoded = tile->encoded();
    ASSERT_EQ(checked.has_value(), encoded.has_value());
    if (!encoded) {
      EXPECT_EQ(checked.error(), encoded.error());
    }
  }
  EXPECT_TRUE(encodes.encodable(scratch));
}

// The words are those of the encoding, whether cached, resumed from the
// previous encoding (over several chunks of it) or made afresh, and nothing
// is cached; a failure is the encoding's.
TEST(TileProgramSchedule, ProgramWordsAreTheEncodingsWordsAndKeepNothing) {
  constexpr size_t kChunk = Chunks<InstructionWord>::kChunkCapacity;
  TileProgramSchedule resumed;
  // Resumed partway into the fourth chunk of words.
  constexpr size_t kEvents = 3 * kChunk + 5;
  resumed.receive_events = spaced_pointers(kEvents, 10);
  resumed.horizon = static_cast<uint32_t>(10 * kEvents + 100);
  ASSERT_TRUE(resumed.encoded());
  resumed.retire_encoding();
  resumed.receive_events.push_back(teardown_at(resumed.horizon - 50));
  TileProgramSchedule cached = resumed;
  ASSERT_TRUE(cached.encoded());
  TileProgramSchedule fresh = resumed;
  fresh.previous.reset();
  TileProgramSchedule fails;
  fails.receive_events = {pointer_at(50, 0), source_at(50, 1), teardown_at(50)};
  fails.horizon = 100;
  EncoderState scratch;
  for (const TileProgramSchedule* tile : {&resumed, &cached, &fresh, &fails}) {
    const std::shared_ptr<const EncodedSchedule> before = tile->encoding;
    const ExchangeResult<std::vector<InstructionWord>> words = tile->program_words(scratch);
    EXPECT_EQ(tile->encoding, before);
    TileProgramSchedule encodes = *tile;
    const auto encoded = encodes.encoded();
    ASSERT_EQ(words.has_value(), encoded.has_value());
    if (!encoded) {
      EXPECT_EQ(words.error(), encoded.error());
      continue;
    }
    EXPECT_EQ(*words, flatten((*encoded)->words));
  }
  ASSERT_TRUE(resumed.previous);
  EXPECT_EQ(resumed.previous->unchanged_events, kEvents);
  EXPECT_EQ(resumed.program_words(scratch),
            encode_fresh({}, resumed.receive_events, resumed.horizon));
}

TEST(TileProgramSchedule, RetiringMovesTheEncodingToPreviousWithTheListLengths) {
  TileProgramSchedule tile;
  tile.sender_rows = {sender_row_at(100, 10, 0, 1)};
  tile.receive_events = spaced_pointers(3, 10);
  tile.horizon = 200;
  tile.retire_encoding();  // nothing cached: nothing to retire
  EXPECT_FALSE(tile.previous);
  auto encoded = tile.encoded();
  ASSERT_TRUE(encoded);
  tile.retire_encoding();
  EXPECT_EQ(tile.encoding, nullptr);
  ASSERT_TRUE(tile.previous);
  EXPECT_EQ(tile.previous->encoding.get(), encoded->get());
  EXPECT_EQ(tile.previous->unchanged_rows, 1u);
  EXPECT_EQ(tile.previous->unchanged_events, 3u);
  tile.lower_unchanged_events(1);
  tile.lower_unchanged_events(2);
  tile.lower_unchanged_rows(0);
  EXPECT_EQ(tile.previous->unchanged_events, 1u);
  EXPECT_EQ(tile.previous->unchanged_rows, 0u);
  // Without a new encoding, retiring again keeps the lowered counts.
  tile.retire_encoding();
  EXPECT_EQ(tile.previous->unchanged_events, 1u);
}

// ---- Resumed and fresh encodings agree ---------------------------------------

// One placement as the builder would make it: a sender row, or the receive
// events of one group (one control, or a pointer with a source or teardown).
struct Placement {
  std::optional<ScheduledSenderRow> row;
  std::vector<ReceiveEvent> events;
};

ReceiveEvent random_single(std::mt19937& rng, uint32_t time) {
  switch (rng() % 4) {
    case 0:
      return pointer_at(time, 4 * static_cast<uint32_t>(rng() % 0x10000));
    case 1:
      return source_at(time, static_cast<uint32_t>(rng() % 1472));
    case 2:
      return teardown_at(time);
    default:
      return format_at(time, static_cast<uint32_t>(rng() % 3));
  }
}

std::vector<ReceiveEvent> random_group(std::mt19937& rng, uint32_t time) {
  if (rng() % 3 != 0) return {random_single(rng, time)};
  const ReceiveEvent xpic =
      rng() % 2 ? source_at(time, static_cast<uint32_t>(rng() % 1472)) : teardown_at(time);
  const ReceiveEvent pic = pointer_at(time, 4 * static_cast<uint32_t>(rng() % 0x10000));
  if (rng() % 2) return {pic, xpic};
  return {xpic, pic};
}

uint32_t gap(std::mt19937& rng, uint32_t low, uint32_t high) {
  return low + static_cast<uint32_t>(rng() % (high - low + 1));
}

// A timeline of placements in time order that the encoders accept as a whole:
// groups at least three cycles apart, none on a row's first two cycles.
std::vector<Placement> random_timeline(std::mt19937& rng, size_t count) {
  std::vector<Placement> placements;
  uint32_t t = gap(rng, 0, 20);
  while (placements.size() < count) {
    const auto choice = static_cast<unsigned>(rng() % 10);
    if (choice < 3) {
      const uint32_t offset = t + gap(rng, 2, 40);
      const uint32_t initial = gap(rng, 1, 64);
      std::vector<uint32_t> more;
      for (auto k = static_cast<unsigned>(rng() % 3); k > 0; --k)
        more.push_back(gap(rng, 1, rng() % 4 ? 200 : 4096));
      ScheduledSenderRow row;
      switch (more.size()) {
        case 0:
          row = sender_row_at(offset, initial, gap(rng, 0, 0x1000),
                              static_cast<uint8_t>(1 + rng() % 3));
          break;
        case 1:
          row = sender_row_at(offset, initial, gap(rng, 0, 0x1000),
                              static_cast<uint8_t>(1 + rng() % 3), {more[0]});
          break;
        default:
          row = sender_row_at(offset, initial, gap(rng, 0, 0x1000),
                              static_cast<uint8_t>(1 + rng() % 3), {more[0], more[1]});
      }
      placements.push_back({row, {}});
      // Controls that take effect while the row sends.
      uint32_t u = offset + gap(rng, 2, 30);
      while (u <= row.end && rng() % 3 != 0 && placements.size() < count) {
        placements.push_back({std::nullopt, random_group(rng, u)});
        u += gap(rng, 3, 120);
      }
      t = row.end + 1;
      continue;
    }
    const uint32_t time = t + (rng() % 8 == 0 ? gap(rng, 3, 20000) : gap(rng, 3, 150));
    placements.push_back({std::nullopt, random_group(rng, time)});
    t = time + 1;
  }
  return placements;
}

template <class T, class Before>
size_t insertion_index(const std::vector<T>& list, Before before) {
  return static_cast<size_t>(std::find_if(list.begin(), list.end(), before) - list.begin());
}

// Applies one placement as the builder does: retire the encoding, insert at
// the sorted position, lower the unchanged counts.
void place(TileProgramSchedule& tile, const Placement& placement, uint32_t slack) {
  tile.retire_encoding();
  uint32_t end = 0;
  if (placement.row) {
    const size_t at = insertion_index(tile.sender_rows, [&](const ScheduledSenderRow& r) {
      return r.offset >= placement.row->offset;
    });
    tile.sender_rows.insert(tile.sender_rows.begin() + static_cast<std::ptrdiff_t>(at),
                            *placement.row);
    tile.lower_unchanged_rows(at);
    end = placement.row->end;
  }
  for (const ReceiveEvent& event : placement.events) {
    // New events go after existing events of the same time.
    const size_t at = insertion_index(tile.receive_events,
                                      [&](const ReceiveEvent& e) { return e.time > event.time; });
    tile.receive_events.insert(tile.receive_events.begin() + static_cast<std::ptrdiff_t>(at),
                               event);
    tile.lower_unchanged_events(at);
    end = std::max(end, event.time);
  }
  tile.horizon = std::max(tile.horizon, end + slack);
}

void remove_event(TileProgramSchedule& tile, size_t index) {
  tile.retire_encoding();
  tile.receive_events.erase(tile.receive_events.begin() + static_cast<std::ptrdiff_t>(index));
  tile.lower_unchanged_events(index);
}

struct Control {
  uint32_t cycle;
  bool pic;
  uint32_t value;
  auto operator<=>(const Control&) const = default;
};

// Walks the words by their classification alone and lists every control with
// the cycle at which it takes effect.
std::vector<Control> controls_by_classification(const Words& words) {
  std::vector<Control> out;
  uint32_t cycle = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const InstructionWord w = words[i];
    switch (classify(w)) {
      case InstructionClass::PicControl:
        cycle += instruction_duration(w);
        out.push_back({cycle, true, pic_value(w)});
        break;
      case InstructionClass::XpicControl:
        cycle += instruction_duration(w);
        out.push_back({cycle, false, xpic_value(w)});
        break;
      case InstructionClass::PicSend:
        out.push_back({cycle + 1, pic_send_carries_pic(w), pic_send_control_value(w)});
        cycle += instruction_duration(w);
        break;
      case InstructionClass::PicPairSend:
        out.push_back({cycle + 1, false, pic_pair_xpic_value(words[i + 1])});
        out.push_back({cycle + 1, true, pic_pair_pic_value(w, words[i + 1])});
        cycle += instruction_duration(w);
        ++i;
        break;
      default:
        cycle += instruction_duration(w);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Control> requested_controls(std::span<const ReceiveEvent> events) {
  std::vector<Control> out;
  for (const ReceiveEvent& e : events) {
    const bool pic = !is_xpic_kind(e.kind());
    out.push_back({e.time, pic, pic ? pic_value(e.word()) : xpic_value(e.word())});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A checkpoint's limit only matters for a PicPair group (a lone control's
// encoding does not depend on where the next group is).
std::vector<std::string> meaningful(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::string> out;
  for (const Checkpoint& c : checkpoints)
    out.push_back(std::to_string(c.pair) + " limit=" + std::to_string(c.pair ? c.limit : 0) +
                  " rows=" + std::to_string(c.sender_index) +
                  " events=" + std::to_string(c.event_index) +
                  " words=" + std::to_string(c.word_len) + " cycle=" + std::to_string(c.cycle));
  return out;
}

// Leading elements equal in both lists.
template <class T>
size_t common_prefix(const std::vector<T>& a, const std::vector<T>& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                             a.begin());
}

TEST(ProgramAssemblyProperty, ResumedAndFreshEncodingsAgreeWordForWord) {
  size_t successes = 0;
  size_t failures = 0;
  size_t resumed_with_sharing = 0;
  size_t installed_changes = 0;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Placement> timeline = random_timeline(rng, 60 + rng() % 140);
    std::vector<bool> placed(timeline.size(), false);
    size_t next = 0;
    TileProgramSchedule tile;
    for (size_t step = 0; step < timeline.size() + 5; ++step) {
      // Mostly in time order; sometimes an earlier placement or a removal.
      const auto choice = static_cast<unsigned>(rng() % 10);
      const TileProgramSchedule kept = tile;
      bool appended_last = false;
      if (choice == 0 && !tile.receive_events.empty()) {
        remove_event(tile, rng() % tile.receive_events.size());
      } else {
        size_t pick = next;
        if (choice < 3) pick = rng() % timeline.size();
        while (pick < timeline.size() && placed[pick]) ++pick;
        if (pick >= timeline.size()) {
          while (next < timeline.size() && placed[next]) ++next;
          pick = next;
        }
        if (pick >= timeline.size()) break;
        placed[pick] = true;
        appended_last = std::find(placed.begin() + static_cast<std::ptrdiff_t>(pick) + 1,
                                  placed.end(), true) == placed.end();
        place(tile, timeline[pick], rng() % 4 == 0 ? 0 : gap(rng, 1, 300));
      }
      std::shared_ptr<const EncodedSchedule> before =
          tile.previous ? tile.previous->encoding : nullptr;
      auto resumed = tile.encoded();
      auto fresh = build_scheduled_program(tile.sender_rows, tile.receive_events, tile.horizon);
      ASSERT_EQ(resumed.has_value(), fresh.has_value()) << "step " << step;
      if (!fresh) {
        EXPECT_EQ(resumed.error(), fresh.error()) << "step " << step;
        ++failures;
        // As the builder does: a placement that cannot be encoded is not kept.
        tile = kept;
        continue;
      }
      ++successes;
      const Words words = flatten((*resumed)->words);
      ASSERT_EQ(words, flatten(fresh->words)) << "step " << step;
      ASSERT_EQ(meaningful(flatten((*resumed)->checkpoints)),
                meaningful(flatten(fresh->checkpoints)))
          << "step " << step;
      // As the builder validates a change: the tail after the tile's cached
      // encoding, installed on the tile as it was (its encoding shared with
      // a copy, or its own with shared chunks, extended in place).
      if (kept.encoding) {
        EncoderState tail;
        const EncodingBase base =
            kept.encoding_base(common_prefix(kept.sender_rows, tile.sender_rows),
                               common_prefix(kept.receive_events, tile.receive_events));
        auto resume =
            encode_program_tail(tile.sender_rows, tile.receive_events, tile.horizon, base, tail);
        ASSERT_TRUE(resume) << "step " << step;
        TileProgramSchedule installed = kept;
        if (rng() % 2) installed.encoding = std::make_shared<EncodedSchedule>(*kept.encoding);
        const std::shared_ptr<const EncodedSchedule> from = installed.resumable_encoding();
        installed.sender_rows = tile.sender_rows;
        installed.receive_events = tile.receive_events;
        installed.horizon = tile.horizon;
        installed.install_encoding(from, *resume, tail);
        ASSERT_NE(installed.encoding, nullptr);
        EXPECT_EQ(flatten(installed.encoding->words), words) << "step " << step;
        EXPECT_EQ(meaningful(flatten(installed.encoding->checkpoints)),
                  meaningful(flatten(fresh->checkpoints)))
            << "step " << step;
        EXPECT_FALSE(installed.previous);
        ++installed_changes;
      }
      // Appending after everything else re-encodes only the end: the first
      // chunk of a long program is the earlier encoding's storage.
      if (appended_last && before && before->words.size() >= 200) {
        EXPECT_EQ(before->words.chunk_ptr(0), (*resumed)->words.chunk_ptr(0)) << "step " << step;
        ++resumed_with_sharing;
      }
      // Round trip: the words drive exactly the requested controls on time.
      ASSERT_EQ(controls_by_classification(words), requested_controls(tile.receive_events));
      auto validated = validate_tile_program(0, tile, words);
      ASSERT_TRUE(validated) << validated.error().to_string();
    }
  }
  // The generator is meant to produce mostly encodable lists.
  EXPECT_GT(successes, 4 * failures);
  EXPECT_GT(failures, 0u);
  EXPECT_GT(resumed_with_sharing, 50u);
  EXPECT_GT(installed_changes, successes / 2);
}

}  // namespace
}  // namespace vexa
