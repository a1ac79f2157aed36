/*
 * Checks the timing arithmetic of exchange rows, using small hand-built rows whose cycles can be
 * added up on paper. A row is first walked into a timing relative to a start cycle. A receive
 * timing then goes into a scheduled window, which adds an offset and an item count and takes
 * account of the receive before it. Shortcuts that shift an existing timing or window are held to
 * the result of computing it afresh at the new position, including where the shift must be
 * refused. The failure tables match each bad input to its schedule error phrase, so changing a
 * phrase in the library breaks them.
 */
#include "exchange/row_timing.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Rows have to open with this exact Sync word; the failure tables show another Sync, such as
// sync_word(4), refused as the row entry. It adds no cycles: a Delay of 140 right after it ends at
// cycle 140.
constexpr InstructionWord kSync = kPhaseEntrySync;
constexpr InstructionWord kRet = kReturnWord;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// The multicast receiver row with J = 10, fabric row 0 and 8 words, from a
// sender with physical id 5.
constexpr InstructionRow kMulticastReceiver{kSync,
                                            xpic_control_word(5, 10),
                                            xpic_control_word(0x640, 7),
                                            pic_control_word(0x14000, 43),
                                            delay_word(13),
                                            kRet};

// Walks a row from cycle 0, so the times in the result can serve as offsets within the row. The
// windows below add their own offset to them.
ReceiveRowTiming timed(const InstructionRow& row) {
  ExchangeResult<ReceiveRowTiming> timing = receive_row_timing(row, 0);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. The error text
  // is only evaluated when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(timing.has_value()) << timing.error().to_string();
  // On failure the default timing lets the caller run on to its own failing checks instead of
  // reading a value that is not there.
  return timing.value_or(ReceiveRowTiming{});
}

// ---- Sender rows ------------------------------------------------------------

TEST(SenderRowTiming, PointToPointRow) {
  const InstructionRow row{kSync, delay_word(140), explicit_send_word(10, 0, 1), kRet};
  // The three numbers are the payload's start, the payload's end and the row's horizon. The Delay
  // ends at 140 and 10 words at one cycle each end at 150, where Return adds nothing.
  EXPECT_EQ(sender_row_timing(row, 0), (SenderRowTiming{140, 150, 150}));
  EXPECT_EQ(sender_row_timing(row, 1000), (SenderRowTiming{1140, 1150, 1150}));
}

TEST(SenderRowTiming, PayloadSpansTheExplicitAndOffsetSends) {
  const InstructionRow row{
      kSync,         delay_word(3), explicit_send_word(64, 0, 1), offset_send_word(100, 1),
      delay_word(5), kRet};
  // The payload runs from 3 to 3 + 64 + 100 = 167. The trailing Delay of 5 moves only the horizon,
  // to 172, so the payload's end and the horizon must be kept apart.
  EXPECT_EQ(sender_row_timing(row, 0), (SenderRowTiming{3, 167, 172}));
}

TEST(SenderRowTiming, PicPairSendIsOneInstruction) {
  // The second word reads as a Delay of 100 cycles, but it only carries the
  // send's controls: the send takes its 10 words once.
  const PicPairWords pair =
      pic_pair_send_words(10, 0, 0, pic_control_word(99, 0), xpic_control_word(0x1028, 0));
  // Guards the premise of the test: if the encoding changed and this word no longer looked like a
  // Delay, the check below would prove nothing.
  ASSERT_EQ(pair.second, delay_word(100));
  const InstructionRow row{kSync, pair.first, pair.second, explicit_send_word(5, 0, 1), kRet};
  // The pair occupies cycles 0 to 10 and does not open the payload, which starts with the Explicit
  // send at 10 and ends at 15. Walking the second word as a Delay would put that start at 110.
  EXPECT_EQ(sender_row_timing(row, 0), (SenderRowTiming{10, 15, 15}));
}

TEST(SenderRowTiming, Failures) {
  struct Case {
    InstructionRow row;
    uint32_t start;
    const char* phrase;
  };
  // In the second case the walk stops at the first Return, so the send behind it does not count as
  // payload. In the last one the row lasts 7 + 4 = 11 cycles, and kMax - 8 + 11 no longer fits in
  // 32 bits.
  const Case cases[] = {
      {{sync_word(4), explicit_send_word(4, 0, 1), kRet}, 0, "sender row entry"},
      {{kSync, kRet, explicit_send_word(4, 0, 1), kRet}, 0, "sender payload"},
      {{kSync, explicit_send_word(4, 0, 1), delay_word(2)}, 0, "sender row return"},
      {{kSync, delay_word(7), pic_control_word(3, 2), kRet}, 0, "sender payload"},
      {{kSync, delay_word(7), explicit_send_word(4, 0, 1), kRet},
       kMax - 8,
       "sender event horizon overflow"},
  };
  for (const Case& c : cases) {
    const auto result = sender_row_timing(c.row, c.start);
    // ASSERT leaves the test here if the row was accepted, because the next line may only read
    // error() from a failed result.
    ASSERT_FALSE(result.has_value()) << c.phrase;
    EXPECT_TRUE(result.error().is_schedule(c.phrase)) << result.error().to_string();
  }
}

// Moving the timing from 0 gives what walking the row from the start gives,
// up to the last start whose Return still fits and past it.
TEST(SenderRowTimingFromBase, AgreesWithTheWalkFromEveryStart) {
  const PicPairWords pair =
      pic_pair_send_words(10, 0, 0, pic_control_word(99, 0), xpic_control_word(0x1028, 0));
  // The rows cover a plain send, a horizon later than the payload's end, and a PicPair send ahead
  // of the payload, so a shift that forgot one of the three times would show up.
  const InstructionRow rows[] = {
      {kSync, delay_word(140), explicit_send_word(10, 0, 1), kRet},
      {kSync, delay_word(3), explicit_send_word(64, 0, 1), offset_send_word(100, 1), delay_word(5),
       kRet},
      {kSync, pair.first, pair.second, explicit_send_word(5, 0, 1), kRet},
  };
  for (const InstructionRow& row : rows) {
    const ExchangeResult<SenderRowTiming> base = sender_row_timing(row, 0);
    ASSERT_TRUE(base);
    // The largest start for which start + horizon is still within 32 bits. For the first row, with
    // horizon 150, it is kMax - 150, and one cycle more must fail in both functions.
    const uint32_t last_fitting = kMax - base->horizon;
    for (const uint32_t start :
         {0u, 1u, 1000u, last_fitting - 1, last_fitting, last_fitting + 1, kMax}) {
      SCOPED_TRACE("start " + std::to_string(start));
      const ExchangeResult<SenderRowTiming> walked = sender_row_timing(row, start);
      const ExchangeResult<SenderRowTiming> moved = sender_row_timing_from_base(*base, start);
      // Both must agree on success before either value or error is read; the branch below looks
      // only at the walked result.
      ASSERT_EQ(moved.has_value(), walked.has_value());
      if (walked) {
        EXPECT_EQ(*moved, *walked);
      } else {
        // Comparing the full text makes the shortcut report an overflow exactly as the walk does,
        // so callers can swap one for the other.
        EXPECT_EQ(moved.error().to_string(), walked.error().to_string());
      }
    }
  }
}

// ---- Receive rows -----------------------------------------------------------

TEST(ReceiveRowTiming, MulticastReceiverRow) {
  // A control word takes effect after its own delay plus one cycle: 0 + 10 + 1 = 11, 11 + 7 + 1 =
  // 19, 19 + 43 + 1 = 63. The closing Delay of 13 brings the horizon to 76. The pointer value
  // counts 4-byte units, so 0x14000 becomes byte address 0x50000.
  const ReceiveRowTiming timing = timed(kMulticastReceiver);
  EXPECT_EQ(timing.source, 11u);
  EXPECT_EQ(timing.teardown, 19u);
  EXPECT_EQ(timing.pointer, 63u);
  EXPECT_EQ(timing.pointer_address, 0x50000u);
  EXPECT_EQ(timing.horizon, 76u);
  EXPECT_FALSE(timing.paired);
  EXPECT_EQ(timing.format_start, std::nullopt);
  EXPECT_EQ(timing.events, (std::vector<ReceiveEvent>{
                               {11, kMulticastReceiver[1], kSource},
                               {19, kMulticastReceiver[2], kTeardown},
                               {63, kMulticastReceiver[3], kPointer},
                           }));
  // From a later start every time moves with it.
  const auto later = receive_row_timing(kMulticastReceiver, 100);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->source, 111u);
  EXPECT_EQ(later->horizon, 176u);
}

TEST(ReceiveRowTiming, PicPairSendControlsTakeEffectOneCycleAfterIssue) {
  const InstructionWord pointer = pic_control_word(0x100, 0);
  const InstructionWord source = xpic_control_word(7, 0);
  const PicPairWords pair = pic_pair_send_words(20, 0, 0, pointer, source);
  const InstructionRow row{
      kSync, delay_word(4), pair.first, pair.second, xpic_control_word(0x640, 9), kRet};
  const ReceiveRowTiming timing = timed(row);
  // The pair is issued at 4, so both controls act at 5, while its 20 words carry the cursor to 24.
  // The teardown then lands at 24 + 9 + 1 = 34. The source is listed before the pointer although
  // the pointer was passed first.
  EXPECT_EQ(timing.events, (std::vector<ReceiveEvent>{
                               {5, source, kSource},
                               {5, pointer, kPointer},
                               {34, xpic_control_word(0x640, 9), kTeardown},
                           }));
  EXPECT_EQ(timing.pointer_address, 0x400u);
  EXPECT_EQ(timing.horizon, 34u);
}

TEST(ReceiveRowTiming, PicPairFormatBitComesFromTheFirstWord) {
  // A paired format start and a paired source in one PicPair send.
  const InstructionWord start = pic_control_word(0x40002, 0);
  const InstructionWord source = xpic_control_word(0x2000 | 9, 0);
  const PicPairWords pair = pic_pair_send_words(3, 0, 0, start, source);
  const InstructionRow row{kSync,
                           pair.first,
                           pair.second,
                           pic_control_word(0x80, 4),
                           xpic_control_word(0x2640, 5),
                           pic_control_word(0x40000, 6),
                           kRet};
  // The pair acts at 1 and its 3 words end at 3. From there the pointer falls at 3 + 5 = 8, the
  // teardown at 8 + 6 = 14 and the format end at 14 + 7 = 21.
  const ReceiveRowTiming timing = timed(row);
  EXPECT_TRUE(timing.paired);
  EXPECT_EQ(timing.source, 1u);
  EXPECT_EQ(timing.format_start, 1u);
  EXPECT_EQ(timing.pointer, 8u);
  EXPECT_EQ(timing.teardown, 14u);
  EXPECT_EQ(timing.format_end, 21u);
  EXPECT_EQ(timing.events[1], (ReceiveEvent{1, start, kPairedFormat}));
  // The pointer word itself has no paired mark; its kind follows from the row having a format
  // start.
  EXPECT_EQ(timing.events[2].kind(), kPairedPointer);
}

TEST(ReceiveRowTiming, FormatEndAloneIsTolerated) {
  const InstructionRow row{kSync,
                           xpic_control_word(5, 1),
                           pic_control_word(0x40000, 1),
                           pic_control_word(0x10, 1),
                           xpic_control_word(0x640, 1),
                           kRet};
  const ReceiveRowTiming timing = timed(row);
  // Only a format end is present, at 2 + 2 = 4, and that does not make the row paired. The pointer
  // after it therefore stays an ordinary one.
  EXPECT_FALSE(timing.paired);
  EXPECT_EQ(timing.format_end, 4u);
  EXPECT_EQ(timing.events[2].kind(), kPointer);
}

TEST(ReceiveRowTiming, Failures) {
  const InstructionWord src = xpic_control_word(5, 1);
  const InstructionWord down = xpic_control_word(0x640, 1);
  const InstructionWord ptr = pic_control_word(0x10, 1);
  const InstructionWord start = pic_control_word(0x40001, 1);
  const InstructionWord end = pic_control_word(0x40000, 1);
  struct Case {
    InstructionRow row;
    uint32_t start;
    const char* phrase;
  };
  // A paired row needs both a format start and a format end, and a source marked with 0x2000 calls
  // for them too. An ordinary row needs both source and teardown. Format value 3 is refused, while
  // 1 and 2 are accepted elsewhere in these tests. In the last case the controls act at 2, 4 and
  // 6, and kMax - 5 + 6 is one past the range.
  const Case cases[] = {
      {{sync_word(2), src, down, ptr, kRet}, 0, "receive row entry"},
      {{kSync, src, down, ptr, delay_word(3), delay_word(3), delay_word(3), delay_word(3),
        delay_word(3)},
       0,
       "receive row return"},
      {{kSync, kRet}, 0, "incomplete ordinary receive mux"},
      {{kSync, src, xpic_control_word(6, 1), down, ptr, kRet}, 0, "multiple receive sources"},
      {{kSync, src, down, down, ptr, kRet}, 0, "multiple receive teardowns"},
      {{kSync, src, ptr, down, ptr, kRet}, 0, "multiple receive pointers"},
      {{kSync, start, ptr, start, end, kRet}, 0, "multiple paired format starts"},
      {{kSync, start, ptr, end, end, kRet}, 0, "multiple paired format ends"},
      {{kSync, pic_control_word(0x40003, 1), ptr, end, kRet}, 0, "paired receive format value"},
      {{kSync, start, ptr, kRet}, 0, "incomplete paired receive format"},
      {{kSync, xpic_control_word(0x2005, 1), down, ptr, kRet},
       0,
       "incomplete paired receive format"},
      {{kSync, src, ptr, kRet}, 0, "incomplete ordinary receive mux"},
      {{kSync, down, ptr, kRet}, 0, "incomplete ordinary receive mux"},
      {{kSync, src, down, ptr, kRet}, kMax - 5, "receive event horizon overflow"},
  };
  for (const Case& c : cases) {
    const auto result = receive_row_timing(c.row, c.start);
    ASSERT_FALSE(result.has_value()) << c.phrase;
    EXPECT_TRUE(result.error().is_schedule(c.phrase)) << result.error().to_string();
  }
}

// ---- Scheduled windows ------------------------------------------------------

TEST(ScheduledReceiveWindow, PlacesTheRowAtItsOffset) {
  const auto window = scheduled_receive_window(timed(kMulticastReceiver), 100, 8, std::nullopt);
  ASSERT_TRUE(window.has_value()) << window.error().to_string();
  EXPECT_EQ(window->source, 111u);
  // Each ready time is its event's time plus the item count: 111 + 8 = 119 for the source and 163
  // + 8 = 171 for the pointer. The end is the later of these and the moved horizon, here 176.
  EXPECT_EQ(window->source_ready, 119u);
  EXPECT_EQ(window->pointer, 163u);
  EXPECT_EQ(window->payload_ready, 171u);
  // The row's horizon 76 is moved once by the offset.
  EXPECT_EQ(window->end, 176u);
  EXPECT_EQ(window->pointer_address, 0x50000u);
  EXPECT_FALSE(window->format_merged);
  EXPECT_EQ(window->events, (std::vector<ReceiveEvent>{
                                {111, kMulticastReceiver[1], kSource},
                                {119, kMulticastReceiver[2], kTeardown},
                                {163, kMulticastReceiver[3], kPointer},
                            }));
}

TEST(ScheduledReceiveWindow, TeardownFollowsTheItems) {
  // However late the row releases its multiplexer, the window releases it at
  // source + item count; enough items push the window's end past the horizon.
  const auto window = scheduled_receive_window(timed(kMulticastReceiver), 0, 100, std::nullopt);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->source_ready, 111u);
  EXPECT_EQ(window->payload_ready, 163u);
  EXPECT_EQ(window->end, 163u);
  // The teardown moves from 19 to 11 + 100 = 111 and so passes the pointer at 63. Events are kept
  // in time order, not in row order.
  EXPECT_EQ(window->events, (std::vector<ReceiveEvent>{
                                {11, kMulticastReceiver[1], kSource},
                                {63, kMulticastReceiver[3], kPointer},
                                {111, kMulticastReceiver[2], kTeardown},
                            }));
}

TEST(ScheduledReceiveWindow, ContinuingReceiveDropsItsPointer) {
  // Pointer value 0x14008 sets byte address 0x50020.
  const InstructionRow row{kSync,
                           xpic_control_word(5, 10),
                           xpic_control_word(0x640, 7),
                           pic_control_word(0x14008, 43),
                           delay_word(13),
                           kRet};
  const ReceiveRowTiming timing = timed(row);
  ASSERT_EQ(timing.pointer_address, 0x50020u);
  LastReceive last;
  // The previous receive ended exactly where this row's pointer would point, so setting it again
  // is unnecessary and its event is left out. The window still reports the pointer's cycle and
  // address, which later calculations can rely on.
  last.next_address = 0x50020;
  const auto continued = scheduled_receive_window(timing, 0, 8, last);
  ASSERT_TRUE(continued.has_value());
  EXPECT_EQ(continued->events.size(), 2u);
  EXPECT_EQ(continued->pointer, 63u);
  EXPECT_EQ(continued->pointer_address, 0x50020u);

  // Four bytes off is enough to need the pointer event again; only an exact match continues.
  last.next_address = 0x50024;
  const auto fresh = scheduled_receive_window(timing, 0, 8, last);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->events.size(), 3u);

  // After a paired receive the pointer is set again.
  last.next_address = 0x50020;
  last.paired = true;
  const auto after_paired = scheduled_receive_window(timing, 0, 8, last);
  ASSERT_TRUE(after_paired.has_value());
  EXPECT_EQ(after_paired->events.size(), 3u);
}

// A paired receive row without source: format start at 11, pointer at 13,
// format end at 20.
constexpr InstructionRow kPairedReceiver{kSync,
                                         pic_control_word(0x40001, 10),
                                         pic_control_word(0x20, 1),
                                         pic_control_word(0x40000, 6),
                                         delay_word(7),
                                         kRet};

TEST(ScheduledReceiveWindow, PairedReceiveStartsAtItsFormat) {
  const auto window = scheduled_receive_window(timed(kPairedReceiver), 50, 4, std::nullopt);
  ASSERT_TRUE(window.has_value()) << window.error().to_string();
  // With no source control, the format start takes its place: 11 + 50 = 61, and 4 items make it
  // ready at 65. The horizon is 20 + 7 = 27 in the row and 77 in the window.
  EXPECT_EQ(window->source, 61u);
  EXPECT_EQ(window->source_ready, 65u);
  EXPECT_EQ(window->pointer, 63u);
  EXPECT_EQ(window->payload_ready, 67u);
  EXPECT_EQ(window->end, 77u);
  EXPECT_FALSE(window->format_merged);
  EXPECT_EQ(window->events.size(), 3u);
  EXPECT_EQ(window->events[1].kind(), kPairedPointer);
}

TEST(ScheduledReceiveWindow, PairedReceiveContinuingTheFormatMergesIt) {
  LastReceive last;
  last.paired = true;
  last.format_value = 1;
  // This is the cycle at which the row's own format start falls, 50 + 11. The earlier format ends
  // just as an equal one begins, so the start can be dropped while the format end at 70 stays.
  last.format_end = 61;
  const auto merged = scheduled_receive_window(timed(kPairedReceiver), 50, 4, last);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->format_merged);
  EXPECT_EQ(merged->events, (std::vector<ReceiveEvent>{
                                {63, kPairedReceiver[2], kPairedPointer},
                                {70, kPairedReceiver[3], kPairedFormat},
                            }));
  struct Case {
    std::optional<uint32_t> value;
    std::optional<uint32_t> end;
  };
  // A merge needs both the same format value and an end at exactly the start's cycle. Each case
  // breaks one of these, by a different value, an end one cycle early, or a field that is not set.
  for (const Case& c : {Case{2, 61}, Case{1, 60}, Case{std::nullopt, 61}, Case{1, std::nullopt}}) {
    last.format_value = c.value;
    last.format_end = c.end;
    const auto kept = scheduled_receive_window(timed(kPairedReceiver), 50, 4, last);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->format_merged);
    EXPECT_EQ(kept->events.size(), 3u);
  }
}

TEST(ScheduledReceiveWindow, OnlyTheFirstFormatEventAtTheStartIsMerged) {
  // A format end placed in the same cycle as the start: the start comes
  // first in row order and is the one dropped.
  ReceiveRowTiming timing = timed(kPairedReceiver);
  // Index 2 is the format end, moved from 20 to the start's cycle. A filter that dropped format
  // events by time alone would remove both and leave the format without its end.
  timing.events[2].time = 11;
  LastReceive last;
  last.format_value = 1;
  last.format_end = 11;
  const auto merged = scheduled_receive_window(timing, 0, 4, last);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->format_merged);
  EXPECT_EQ(merged->events, (std::vector<ReceiveEvent>{
                                {11, kPairedReceiver[3], kPairedFormat},
                                {13, kPairedReceiver[2], kPairedPointer},
                            }));
}

// A window moved to a later offset is the window computed there, and no
// move is offered where the format start's merge would change or a time
// would pass 32 bits.
TEST(MoveReceiveWindow, GivesTheWindowComputedAtTheLaterOffset) {
  LastReceive paired_last;
  paired_last.paired = true;
  paired_last.format_value = 1;
  paired_last.format_end = 61;  // kPairedReceiver at offset 50 merges its format
  LastReceive continued;
  continued.next_address = 0x50000;  // kMulticastReceiver continues the pointer
  struct Case {
    const char* name;
    InstructionRow row;
    std::optional<LastReceive> last;
    uint32_t from;
    uint32_t to;
    bool moves;
  };
  // The format start lies at offset + 11 and the previous format ends at 61, so offset 50 merges
  // while 10 (21) and 40 (51) do not. A move into or out of that offset would change the event
  // list, which shifting times cannot do. In the last case, kMax - 20 plus the horizon of 76
  // exceeds 32 bits.
  const Case cases[] = {
      {"ordinary", kMulticastReceiver, std::nullopt, 100, 107, true},
      {"continuing the pointer", kMulticastReceiver, continued, 0, 1, true},
      {"paired, merged at neither", kPairedReceiver, paired_last, 10, 40, true},
      {"paired, merged at the later", kPairedReceiver, paired_last, 10, 50, false},
      {"paired, merged at the earlier", kPairedReceiver, paired_last, 50, 51, false},
      {"not later", kMulticastReceiver, std::nullopt, 100, 100, false},
      {"past 32 bits", kMulticastReceiver, std::nullopt, 100, kMax - 20, false},
  };
  for (const Case& c : cases) {
    const ReceiveRowTiming timing = timed(c.row);
    const auto at_from = scheduled_receive_window(timing, c.from, 8, c.last);
    ASSERT_TRUE(at_from.has_value()) << c.name;
    // The move edits the window in place, so it works on a copy and at_from remains for
    // comparison.
    ScheduledReceiverWindow moved = *at_from;
    ASSERT_EQ(
        move_receive_window(timing, latest_receive_cycle(timing), moved, c.from, c.to, c.last),
        c.moves)
        << c.name;
    if (!c.moves) {
      // A refused move must leave the window as it was, so that the caller can still use it or
      // compute a new one.
      EXPECT_EQ(moved, *at_from) << c.name;
      continue;
    }
    const auto at_to = scheduled_receive_window(timing, c.to, 8, c.last);
    ASSERT_TRUE(at_to.has_value()) << c.name;
    EXPECT_EQ(moved, *at_to) << c.name;
  }
}

TEST(ScheduledReceiveWindow, Failures) {
  const ReceiveRowTiming ordinary = timed(kMulticastReceiver);
  ReceiveRowTiming without_source = ordinary;
  // Only the field is cleared and the source event stays in the list, so the error shows that the
  // window takes its start from the field. The pointer case below works in the same way.
  without_source.source.reset();
  ReceiveRowTiming without_pointer = ordinary;
  without_pointer.pointer.reset();
  // Two controls at the source's cycle that cannot share it.
  ReceiveRowTiming crowded = ordinary;
  // One control is an XPIC word and the other a PIC word, yet an ordinary source and a paired
  // format start are still refused in the same cycle.
  crowded.events.push_back({11, pic_control_word(0x40001, 0), kPairedFormat});
  ReceiveRowTiming three = ordinary;
  // With 0 items the row's teardown also lands at 11, so more than two controls meet in that
  // cycle.
  three.events[2].time = 11;
  three.events.push_back({11, xpic_control_word(0x640, 0), kTeardown});
  struct Case {
    const ReceiveRowTiming* timing;
    uint32_t offset;
    uint32_t items;
    const char* phrase;
  };
  // kMax - 75 would still fit the pointer at 63 but not the horizon at 76. With kMax - 50 items
  // the source sum, 11 + kMax - 50, fits and the pointer sum, 63 + kMax - 50, does not, which
  // singles out the payload check.
  const Case cases[] = {
      {&ordinary, 0xFFFFFFF0, 8, "receive offset overflow"},
      {&ordinary, kMax - 75, 8, "receive offset overflow"},
      {&without_source, 0, 8, "receive source timing"},
      {&ordinary, 0, kMax - 5, "receive source timing overflow"},
      {&without_pointer, 0, 8, "receive pointer event"},
      {&ordinary, 0, kMax - 50, "receive payload timing overflow"},
      {&crowded, 0, 8, "incompatible simultaneous receive controls"},
      {&three, 0, 0, "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    const auto result = scheduled_receive_window(*c.timing, c.offset, c.items, std::nullopt);
    ASSERT_FALSE(result.has_value()) << c.phrase;
    EXPECT_TRUE(result.error().is_schedule(c.phrase)) << result.error().to_string();
  }
}

TEST(ScheduledReceiveWindow, PointerWithSourceMayShareACycle) {
  // With no items the teardown lands on the source; a pointer there too is
  // one group too many.
  ReceiveRowTiming timing = timed(kMulticastReceiver);
  timing.events[2].time = 11;
  // The event and the field describe the same cycle and have to be changed together: the event
  // decides which controls collide, the field decides when the payload is ready.
  timing.pointer = 11;
  // Five items put the teardown at 16, leaving just source and pointer at 11, a pair that can go
  // out together.
  const auto pair = scheduled_receive_window(timing, 0, 5, std::nullopt);
  ASSERT_TRUE(pair.has_value()) << pair.error().to_string();
  EXPECT_EQ(pair->events[0].time, 11u);
  EXPECT_EQ(pair->events[1].time, 11u);
  const auto crowded = scheduled_receive_window(timing, 0, 0, std::nullopt);
  ASSERT_FALSE(crowded.has_value());
  EXPECT_TRUE(crowded.error().is_schedule("incompatible simultaneous receive controls"));
}

TEST(ReceiveRowTimingFromBase, MovesEveryTime) {
  const auto moved = receive_row_timing_from_base(timed(kPairedReceiver), 1000);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->format_start, 1011u);
  EXPECT_EQ(moved->pointer, 1013u);
  EXPECT_EQ(moved->format_end, 1020u);
  // A time that is not set stays unset and does not become 1000.
  EXPECT_EQ(moved->source, std::nullopt);
  EXPECT_EQ(moved->horizon, 1027u);
  EXPECT_EQ(moved->events[2].time, 1020u);
  // The address is no time and does not move: 0x20 times 4 is 0x80 at any offset.
  EXPECT_EQ(moved->pointer_address, 0x80u);
  // Offset 0xFFFFFFF0 leaves room for cycles up to 15 only.
  ReceiveRowTiming early;
  early.events.push_back({15, xpic_control_word(5, 0), kSource});
  early.source = 15;
  early.horizon = 15;
  EXPECT_TRUE(receive_row_timing_from_base(early, 0xFFFFFFF0).has_value());
  // 0xFFFFFFF0 + 15 is exactly the 32-bit maximum. Raising the horizon alone to 16 overflows,
  // although the event and the source still fit, so the horizon has to be checked as well.
  early.horizon = 16;
  EXPECT_TRUE(receive_row_timing_from_base(early, 0xFFFFFFF0)
                  .error()
                  .is_schedule("receive offset overflow"));
}

}  // namespace
}  // namespace vexa
