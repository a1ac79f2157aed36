// The program decoder, its listing, and the check of a tile program against
// its schedule.

#include "fabric/decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/encoding_fixtures.h"
#include "exchange/tile_program_schedule.h"
#include "exchange/tile_program_validation.h"
#include "fabric/instruction.h"
#include "support/event.h"
#include "testing/capturing_event_sink.h"

namespace vexa {
namespace {

using fixtures::pointer_at;
using fixtures::sender_row_at;
using fixtures::source_at;
using fixtures::teardown_at;
using Words = std::vector<InstructionWord>;

// Turns a decoding failure into a test failure without dereferencing the missing result: the
// caller then gets an empty diagnostic, so its own expectations can still run. Tests that expect
// an error call `diagnose_plan_program` directly instead. Without a base, rows are labelled by
// word index rather than by address.
PlanProgramDiagnostic decode(const Words& words, std::optional<uint32_t> base = std::nullopt) {
  auto decoded = diagnose_plan_program(words, base);
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  return decoded ? *decoded : PlanProgramDiagnostic{};
}

TEST(Decoder, AnEmptyProgramDecodesToNothing) {
  const PlanProgramDiagnostic d = decode({});
  EXPECT_TRUE(d.instructions.empty());
  EXPECT_EQ(d.horizon, 0u);
  EXPECT_EQ(d.word_count, 0u);
  EXPECT_EQ(d.render(), "");
}

// The cycle ranges chain: a row starts where the previous one ended. The delay word's low bits,
// 0x8B = 139, hold one less than the 140 cycles it takes, so the 10-word send after it runs
// 140..150 and the return sits at 150 with no length.
TEST(Decoder, RendersTheListingLineByLine) {
  const Words words = {0x41800003, 0x40A0008B, explicit_send_word(10, 0, 1), 0x43A00000};
  EXPECT_EQ(decode(words).render(),
            "word+0 cycles=0..0 Sync(3)\n"
            "word+1 cycles=0..140 Delay\n"
            "word+2 cycles=140..150 Send { encoding: Explicit, words: 10, raw_operand: 0, "
            "send_control: Some(1), controls: [] }\n"
            "word+3 cycles=150..150 Return\n");
  // With a base, a row is labelled by its byte address, 4 bytes per word: the second word of a
  // program at 0x4C000 is at 0x4c004.
  EXPECT_EQ(decode({0x41800003, 0x40A0008B}, 0x4C000).render(),
            "0x4c000 cycles=0..0 Sync(3)\n"
            "0x4c004 cycles=0..140 Delay\n");
  // Addresses are padded to five hex digits, so that 0x40 prints as 0x00040.
  EXPECT_EQ(decode({0x40A0008B}, 0x40).render(), "0x00040 cycles=0..140 Delay\n");
}

// Pins the text of an operation on its own, without its row's position or cycles. Values print in
// decimal, so the hex inputs have to be converted to compare: 0x14000 is 81920 and 0x640 is 1600.
TEST(Decoder, RendersEveryOperationStructurally) {
  struct Case {
    Words words;
    const char* text;
  };
  // The pair's PIC control is passed first but listed second: the expected text has the Xpic
  // control 0x2641 (9793) before the Pic control 0x40005 (262149). The operand 0x31 prints as 49.
  // In the single-word Pic send, the raw operand 1601 is 0x641, which is the control 0x2641
  // without its 0x2000 bit, while the control itself is listed in full.
  const PicPairWords pair =
      pic_pair_send_words(64, 0x31, 5, pic_control_word(0x40005, 0), xpic_control_word(0x2641, 0));
  const Case cases[] = {
      {{pic_control_word(0x14000, 0)},
       "IncomingControl(IncomingControl { stream: Pic, value: 81920 })"},
      {{xpic_control_word(0x640, 3)},
       "IncomingControl(IncomingControl { stream: Xpic, value: 1600 })"},
      {{0x12345678}, "Unknown(305419896)"},
      {{0x43A00000}, "Return"},
      {{0x41800003}, "Sync(3)"},
      {{offset_send_word(4096, 3)},
       "Send { encoding: Offset, words: 4096, raw_operand: 0, send_control: Some(3), controls: [] "
       "}"},
      {{pic_send_word(7, 0x2641, false)},
       "Send { encoding: Pic, words: 7, raw_operand: 1601, send_control: None, controls: "
       "[IncomingControl { stream: Xpic, value: 9793 }] }"},
      {{pair.first, pair.second},
       "Send { encoding: PicPair, words: 64, raw_operand: 49, send_control: Some(5), controls: "
       "[IncomingControl { stream: Xpic, value: 9793 }, IncomingControl { stream: Pic, value: "
       "262149 }] }"},
  };
  for (const Case& c : cases) {
    const PlanProgramDiagnostic d = decode(c.words);
    // Also holds for the two-word pair, which must give one instruction; the assertion stops the
    // test before index 0 of an empty list is read.
    ASSERT_EQ(d.instructions.size(), 1u);
    EXPECT_EQ(render_plan_operation(d.instructions[0].operation), c.text);
  }
}

// An unknown word is kept as an instruction with its raw value and does not stop the walk: the
// return after it is still decoded. It counts towards `word_count` but leaves the horizon at 0.
TEST(Decoder, SyncReturnAndUnknownTakeNoCycles) {
  const PlanProgramDiagnostic d = decode({0x41800003, 0x12345678, 0x43A00000});
  ASSERT_EQ(d.instructions.size(), 3u);
  EXPECT_EQ(d.instructions[0].operation, (PlanOperation{PlanOperation::Sync{3}}));
  EXPECT_EQ(d.instructions[1].operation, (PlanOperation{PlanOperation::Unknown{0x12345678}}));
  EXPECT_EQ(d.instructions[2].operation, (PlanOperation{PlanOperation::Return{}}));
  for (const DecodedPlanInstruction& i : d.instructions) EXPECT_EQ(i.end, i.start);
  EXPECT_EQ(d.horizon, 0u);
  EXPECT_EQ(d.word_count, 3u);
}

// The pair fills words 1 and 2, so the return after it has word index 3, although it is the third
// instruction. `word_count` likewise counts the 4 words, not the 3 instructions. The delay covers
// cycles 0..4 and the 3-word send 4..7; its second word adds no cycles.
TEST(Decoder, APicPairSendTakesTwoWords) {
  const PicPairWords pair =
      pic_pair_send_words(3, 0, 0, pic_control_word(5, 0), xpic_control_word(9, 0));
  const PlanProgramDiagnostic d = decode({delay_word(4), pair.first, pair.second, kReturnWord});
  ASSERT_EQ(d.instructions.size(), 3u);
  EXPECT_EQ(d.instructions[1].word_index, 1u);
  EXPECT_EQ(d.instructions[1].start, 4u);
  EXPECT_EQ(d.instructions[1].end, 7u);
  EXPECT_EQ(d.instructions[2].word_index, 3u);
  EXPECT_EQ(d.horizon, 7u);
  EXPECT_EQ(d.word_count, 4u);
}

TEST(Decoder, FailuresStopTheWalk) {
  struct Case {
    const char* name;
    Words words;
    std::optional<uint32_t> base;
    const char* phrase;
  };
  // 8192 is 2^13, so a maximum delay is 2^19 cycles; the sum is one more than a 32-bit horizon can
  // hold.
  Words long_wait(8192, delay_word(kMaximumDelay));  // 2^32 cycles in all
  const std::vector<Case> cases = {
      {"PicPair send at the end",
       {delay_word(3), 0xF0000000},
       std::nullopt,
       "truncated SENDPICP payload"},
      {"lone PicPair word", {0xFFFFFFFF}, std::nullopt, "truncated SENDPICP payload"},
      {"address past 32 bits",
       {kPhaseEntrySync, kReturnWord},
       0xFFFFFFFC,
       "diagnostic row address overflow"},
      {"cycles past 32 bits", long_wait, std::nullopt, "diagnostic event horizon overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = diagnose_plan_program(c.words, c.base);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), ExchangeError::schedule(c.phrase));
  }
  // The same base that fails for two words works for one: the address 0xFFFFFFFC fits, and only a
  // following row, 4 bytes on, would pass 32 bits. The limit therefore applies to rows that exist,
  // not to the address just past the program.
  auto one = diagnose_plan_program(Words{kReturnWord}, 0xFFFFFFFC);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->instructions[0].address, 0xFFFFFFFCu);
}

// ---- validate_tile_program --------------------------------------------------

// A tile that sends one message and receives a few controls, encoded.
TileProgramSchedule sample_tile() {
  // Shared by the tests below, which change a copy of the schedule or the encoded words and expect
  // a particular error. The events are in cycle order, and the last two share cycle 250, so a
  // pointer and a source change coincide there. The horizon lies well after the last of them.
  TileProgramSchedule tile;
  tile.sender_rows = {sender_row_at(100, 20, 0x10, 1), sender_row_at(300, 64, 0x20, 2, {100})};
  tile.receive_events = {source_at(40, 2), pointer_at(110, 0x40), teardown_at(200),
                         pointer_at(250, 0x80), source_at(250, 3)};
  tile.horizon = 600;
  return tile;
}

// The encoder yields chunked words, flattened here into the vector that the validator and the
// decoder take. A failed encoding is reported and gives an empty program.
Words encoded_words(const TileProgramSchedule& tile) {
  auto encoded = tile.encoded();
  EXPECT_TRUE(encoded) << encoded.error().to_string();
  return encoded ? flatten((*encoded)->words) : Words{};
}

// Expects validation to fail and returns the error for comparison. If it succeeds, a default error
// is returned, so that `error()` is not called on a success. The tile number 7 is arbitrary, but
// the diagnostic event's `tile` field repeats it.
ExchangeError validation_error(const TileProgramSchedule& tile, const Words& words) {
  auto result = validate_tile_program(7, tile, words);
  EXPECT_FALSE(result);
  return result ? ExchangeError{} : result.error();
}

TEST(TileProgramValidation, AnEncodedProgramMatchesItsSchedule) {
  const TileProgramSchedule tile = sample_tile();
  const Words words = encoded_words(tile);
  auto result = validate_tile_program(7, tile, words);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->horizon, 600u);
  // On success the validator hands back the same diagnosis that decoding without a base gives.
  EXPECT_EQ(*result, *diagnose_plan_program(words, std::nullopt));
}

// Both the horizon and the receive events disagree with the program here, so the error that comes
// back shows which check runs first. The horizon must match exactly: 601 and 599 both fail against
// the encoded 600.
TEST(TileProgramValidation, TheHorizonIsCheckedBeforeTheControls) {
  TileProgramSchedule tile = sample_tile();
  const Words words = encoded_words(tile);
  tile.horizon = 601;
  tile.receive_events.pop_back();
  EXPECT_EQ(validation_error(tile, words),
            ExchangeError::schedule("encoded tile horizon mismatch"));
  tile.horizon = 599;
  EXPECT_EQ(validation_error(tile, words),
            ExchangeError::schedule("encoded tile horizon mismatch"));
}

TEST(TileProgramValidation, UnknownWordsAreRejected) {
  const TileProgramSchedule tile = sample_tile();
  Words words = encoded_words(tile);
  // Inserted before the last word, the unknown word takes no cycles and leaves the horizon at 600,
  // so comparing horizons could not reveal it.
  words.insert(words.end() - 1, 0x12345678);
  EXPECT_EQ(validation_error(tile, words),
            ExchangeError::schedule("unknown encoded exchange instruction"));
  // A decoding failure comes through the validator with its own message.
  auto broken = validate_tile_program(7, tile, Words{0xF0000000});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ExchangeError::schedule("truncated SENDPICP payload"));
}

// Formats a control as the diagnostic event does: its cycle and its rendering, in parentheses.
std::string timed(uint32_t cycle, IncomingControlStream stream, uint32_t value) {
  return "(" + std::to_string(cycle) + ", " + render_incoming_control({stream, value}) + ")";
}

// The program carries twelve pointer controls at cycles 10 to 120, and the schedule differs from
// it in one value only. A pointer's control value is its address divided by 4, so address 4 * i
// appears as i and the changed entry as 99 instead of 5. Cycle and horizon stay equal, so the
// mismatch is in the value alone.
TEST(TileProgramValidation, AControlMismatchIsReportedWithItsNeighbourhood) {
  TileProgramSchedule tile;
  for (uint32_t i = 0; i < 12; ++i) tile.receive_events.push_back(pointer_at(10 + 10 * i, 4 * i));
  tile.horizon = 200;
  const Words words = encoded_words(tile);
  TileProgramSchedule changed = tile;
  changed.receive_events[5] = pointer_at(60, 4 * 99);

  // Created after the encoding, so that the events it holds come from the validation.
  CapturingEventSink sink;
  EXPECT_EQ(validation_error(changed, words),
            ExchangeError::schedule("encoded incoming-control mismatch"));
  const auto events = sink.with_message("encoded incoming controls differ from the phase schedule");
  ASSERT_EQ(events.size(), 1u);
  const Event& event = events[0];
  EXPECT_EQ(event.target, "vexa_exchange::diagnostic");
  EXPECT_EQ(event.level, EventLevel::Debug);
  EXPECT_EQ(*event.field("tile"), "7");
  EXPECT_EQ(*event.field("first_mismatch"), "5");
  EXPECT_EQ(*event.field("actual_len"), "12");
  EXPECT_EQ(*event.field("expected_len"), "12");
  EXPECT_EQ(*event.field("actual"), "Some(" + timed(60, IncomingControlStream::Pic, 5) + ")");
  EXPECT_EQ(*event.field("expected"), "Some(" + timed(60, IncomingControlStream::Pic, 99) + ")");
  // Positions 2..=8 of each list.
  std::string actual_window = "[";
  std::string expected_window = "[";
  // The window reaches three entries to either side of the mismatch at 5; the two windows differ
  // only in that entry.
  for (uint32_t i = 2; i <= 8; ++i) {
    if (i > 2) {
      actual_window += ", ";
      expected_window += ", ";
    }
    actual_window += timed(10 + 10 * i, IncomingControlStream::Pic, i);
    expected_window += timed(10 + 10 * i, IncomingControlStream::Pic, i == 5 ? 99 : i);
  }
  EXPECT_EQ(*event.field("actual_window"), actual_window + "]");
  EXPECT_EQ(*event.field("expected_window"), expected_window + "]");
}

// The two lists agree as far as the shorter goes, so the mismatch index is the shorter length, 2,
// and the missing side is reported as `None`. The window is clipped to the list: three entries
// before 2 would start below 0, and nothing follows index 1, leaving both entries of the program.
TEST(TileProgramValidation, AMissingControlIsReportedAtTheEndOfTheShorterList) {
  TileProgramSchedule tile;
  tile.receive_events = {pointer_at(10, 0), pointer_at(20, 4)};
  tile.horizon = 50;
  const Words words = encoded_words(tile);
  TileProgramSchedule more = tile;
  more.receive_events.push_back(teardown_at(30));
  CapturingEventSink sink;
  EXPECT_EQ(validation_error(more, words),
            ExchangeError::schedule("encoded incoming-control mismatch"));
  ASSERT_EQ(sink.events.size(), 1u);
  const Event& event = sink.events[0];
  EXPECT_EQ(*event.field("first_mismatch"), "2");
  EXPECT_EQ(*event.field("actual"), "None");
  EXPECT_EQ(*event.field("expected"),
            "Some(" + timed(30, IncomingControlStream::Xpic, 0x640) + ")");
  EXPECT_EQ(*event.field("actual_window"), "[" + timed(10, IncomingControlStream::Pic, 0) + ", " +
                                               timed(20, IncomingControlStream::Pic, 1) + "]");
}

// A pointer and a source change in the same cycle are encoded as a pair send even though the tile
// has no sender rows. The validator must take its controls but not count it as an outgoing
// interval, or this program would fail for a send without a row.
TEST(TileProgramValidation, AReceiveOnlyPicPairSendIsNotOutgoing) {
  TileProgramSchedule tile;
  tile.receive_events = {pointer_at(50, 0x400), source_at(50, 9)};
  tile.horizon = 200;
  const Words words = encoded_words(tile);
  auto result = validate_tile_program(0, tile, words);
  ASSERT_TRUE(result) << result.error().to_string();
}

// The receive events and the horizon stay as encoded in the four cases, so the earlier checks pass
// and the sender check decides. A row without an equal send and a send left without a row give
// different errors.
TEST(TileProgramValidation, SendsMustCoverExactlyTheSenderRows) {
  const TileProgramSchedule tile = sample_tile();
  const Words words = encoded_words(tile);
  {
    // Start and end move together, so the length is unchanged and only the position differs.
    TileProgramSchedule shifted = tile;
    shifted.sender_rows[0].offset += 1;
    shifted.sender_rows[0].end += 1;
    EXPECT_EQ(validation_error(shifted, words),
              ExchangeError::schedule("encoded sender interval mismatch"));
  }
  {
    // The start still agrees; a row ending one cycle early is enough to fail.
    TileProgramSchedule shorter = tile;
    shorter.sender_rows[1].end -= 1;
    EXPECT_EQ(validation_error(shorter, words),
              ExchangeError::schedule("encoded sender interval mismatch"));
  }
  {
    // The program has no third send, and the unmatched row is reported as an interval mismatch.
    TileProgramSchedule extra = tile;
    extra.sender_rows.push_back(sender_row_at(500, 10, 0, 1));
    EXPECT_EQ(validation_error(extra, words),
              ExchangeError::schedule("encoded sender interval mismatch"));
  }
  {
    // The reverse case: the program's second send has no row left to match.
    TileProgramSchedule fewer = tile;
    fewer.sender_rows.pop_back();
    EXPECT_EQ(validation_error(fewer, words),
              ExchangeError::schedule("unexpected encoded outgoing interval"));
  }
}

}  // namespace
}  // namespace vexa
