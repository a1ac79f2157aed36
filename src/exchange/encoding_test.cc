// Instruction words, the chunked word storage and the two record encoders.

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/chunks.h"
#include "exchange/encoder_state.h"
#include "exchange/encoding_fixtures.h"
#include "exchange/receive_encoder.h"
#include "exchange/sender_encoder.h"
#include "fabric/instruction.h"

namespace vexa {
namespace {

using fixtures::format_at;
using fixtures::pointer_at;
using fixtures::sender_row_at;
using fixtures::source_at;
using fixtures::teardown_at;
using Words = std::vector<InstructionWord>;

// ---- Chunks ---------------------------------------------------------------

Chunks<int> counting(int n) {
  // Element i holds the value i, so a value read back tells which index it came from and a shifted
  // or lost element shows up at once.
  Chunks<int> c;
  for (int i = 0; i < n; ++i) c.push(i);
  return c;
}

// 300 elements split as 128 + 128 + 44: a chunk is filled before the next is opened. The contents
// are read back both through flatten and through the iterators, so the two ways of walking the
// chunks must agree.
TEST(Chunks, PushFillsChunksOf128InOrder) {
  const Chunks<int> c = counting(300);
  EXPECT_EQ(c.size(), 300u);
  ASSERT_EQ(c.chunk_count(), 3u);
  EXPECT_EQ(c.chunk(0).size(), 128u);
  EXPECT_EQ(c.chunk(1).size(), 128u);
  EXPECT_EQ(c.chunk(2).size(), 44u);
  std::vector<int> expected(300);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(flatten(c), expected);
  EXPECT_EQ(std::vector<int>(c.begin(), c.end()), expected);
  EXPECT_EQ(c.back(), 299);
}

// Appending a list is pushing its elements one by one: the same elements,
// the same chunks and the same sharing with a clone it started from.
TEST(Chunks, AppendIsPushingEachElement) {
  struct Case {
    // Length of the sequence that both copies start from; `more` elements are then added to each
    // copy.
    int start;
    int more;
  };
  // The sizes sit around the chunk boundary: 100 + 28 ends exactly at 128, 100 + 29 spills one
  // element into a second chunk, 128 + 1 starts with a full chunk, and 7 + 500 = 507 elements
  // reach into a fourth chunk. The pair 0, 0 appends nothing to nothing.
  for (const Case c : {Case{0, 0}, Case{0, 5}, Case{0, 300}, Case{100, 28}, Case{100, 29},
                       Case{128, 1}, Case{7, 500}}) {
    const Chunks<int> base = counting(c.start);
    std::vector<int> values(static_cast<size_t>(c.more));
    // Values from 1000 up cannot be mistaken for those of the base, which stay below 128.
    std::iota(values.begin(), values.end(), 1000);
    // Both copies are taken from `base`, so its chunks are shared when the elements are added, and
    // the sharing left afterwards can be compared.
    Chunks<int> pushed = base;
    for (const int v : values) pushed.push(v);
    Chunks<int> appended = base;
    appended.append(values);
    ASSERT_EQ(flatten(appended), flatten(pushed)) << c.start << "+" << c.more;
    ASSERT_EQ(appended.chunk_count(), pushed.chunk_count()) << c.start << "+" << c.more;
    for (size_t i = 0; i < appended.chunk_count(); ++i) {
      EXPECT_EQ(appended.chunk(i).size(), pushed.chunk(i).size()) << c.start << "+" << c.more;
      // Chunks the base holds are shared exactly as pushing shares them.
      if (i >= base.chunk_count()) continue;
      // Two booleans are compared here, not two addresses. When the last chunk of the base is
      // partly full, each copy gets storage of its own for it, so the addresses differ from each
      // other although both ways of adding behave alike.
      EXPECT_EQ(appended.chunk_ptr(i) == base.chunk_ptr(i),
                pushed.chunk_ptr(i) == base.chunk_ptr(i))
          << c.start << "+" << c.more;
    }
    // Neither way of adding may write into storage that the base still holds.
    EXPECT_EQ(flatten(base), flatten(counting(c.start)));
  }
}

// Sharing is checked by comparing chunk addresses. Of the 300 elements the last 44 lie in chunk 2,
// so a push into the copy must replace that chunk and can leave chunks 0 and 1 common to both.
TEST(Chunks, CloneSharesEveryChunkAndAPushCopiesOnlyTheLast) {
  const Chunks<int> a = counting(300);
  Chunks<int> b = a;
  for (size_t i = 0; i < a.chunk_count(); ++i) EXPECT_EQ(a.chunk_ptr(i), b.chunk_ptr(i));
  b.push(-1);
  EXPECT_EQ(a.chunk_ptr(0), b.chunk_ptr(0));
  EXPECT_EQ(a.chunk_ptr(1), b.chunk_ptr(1));
  EXPECT_NE(a.chunk_ptr(2), b.chunk_ptr(2));
  EXPECT_EQ(a.size(), 300u);
  EXPECT_EQ(a.back(), 299);
  EXPECT_EQ(b.size(), 301u);
  EXPECT_EQ(b[300], -1);
  EXPECT_EQ(b[299], 299);
}

// 256 elements fill two chunks exactly, so the pushed element goes into a new third chunk. No
// existing chunk is written, and so none has to be copied, not even the last.
TEST(Chunks, PushAtAChunkBoundaryOpensANewChunkAndSharesTheRest) {
  const Chunks<int> a = counting(256);
  Chunks<int> b = a;
  b.push(7);
  ASSERT_EQ(b.chunk_count(), 3u);
  EXPECT_EQ(a.chunk_ptr(0), b.chunk_ptr(0));
  EXPECT_EQ(a.chunk_ptr(1), b.chunk_ptr(1));
  EXPECT_EQ(a.chunk_count(), 2u);
}

TEST(Chunks, TruncateKeepsWholeChunksSharedAndCopiesAPartialLastOne) {
  const Chunks<int> a = counting(300);
  Chunks<int> b = a;
  // The cut falls on a chunk boundary: the chunk of 44 elements is dropped, and chunk 1 stays full
  // and shared.
  b.truncate(256);
  ASSERT_EQ(b.chunk_count(), 2u);
  EXPECT_EQ(a.chunk_ptr(1), b.chunk_ptr(1));
  // Now the cut lands inside chunk 1, which keeps 200 - 128 = 72 elements. `a` still needs all 128
  // of them, so `b` must get a copy of that chunk, while chunk 0 remains shared.
  b.truncate(200);
  ASSERT_EQ(b.chunk_count(), 2u);
  EXPECT_EQ(a.chunk_ptr(0), b.chunk_ptr(0));
  EXPECT_NE(a.chunk_ptr(1), b.chunk_ptr(1));
  EXPECT_EQ(b.size(), 200u);
  EXPECT_EQ(b.back(), 199);
  // This push writes index 200, a position where `a` has a live element. It would overwrite that
  // element if the truncation had left the chunk shared.
  b.push(-5);
  EXPECT_EQ(b[200], -5);
  EXPECT_EQ(a[200], 200);  // the original is untouched
  EXPECT_EQ(a.size(), 300u);
  b.truncate(0);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.chunk_count(), 0u);
}

TEST(Chunks, EmptiedByTruncationAFirstChunkHeldAloneIsReusedAndASharedOneLeftAlone) {
  struct Case {
    std::string name;
    bool shared;
  };
  for (const Case& c : {Case{"held alone", false}, Case{"shared", true}}) {
    Chunks<int> a = counting(5);
    // The address is taken before the truncation, for comparison with the one the first push uses
    // afterwards.
    const void* storage = a.chunk_ptr(0);
    Chunks<int> other;
    // The second reference is what makes the chunk shared. As `other` keeps the old storage alive
    // with its five elements, the push into `a` has to go to a different address.
    if (c.shared) other = a;
    a.truncate(0);
    EXPECT_TRUE(a.empty()) << c.name;
    EXPECT_EQ(a.chunk_count(), 0u) << c.name;
    // An emptied sequence must look like a fresh one to iteration, to chunk_count and to equality,
    // whether or not it keeps storage for later pushes.
    EXPECT_EQ(a.begin(), a.end()) << c.name;
    EXPECT_EQ(a, Chunks<int>{}) << c.name;
    a.push(42);
    EXPECT_EQ(flatten(a), std::vector<int>{42}) << c.name;
    EXPECT_EQ(a.chunk_ptr(0) == storage, !c.shared) << c.name;
    if (c.shared) {
      EXPECT_EQ(flatten(other), (std::vector<int>{0, 1, 2, 3, 4})) << c.name;
    }
  }
}

TEST(Chunks, TruncatedForWhatFollowsTheLastChunkIsFilledInPlace) {
  struct Case {
    std::string name;
    bool shared;
    // Elements that survive the cut. `more` is the number of pushes that follow, which
    // truncate_for is told in advance.
    int keep;
    int more;
  };
  // With 140 kept, the cut lies in chunk 1 and 100 pushes end at 240, still inside it. With 200
  // kept, 100 pushes end at 300, so the first 56 fill chunk 1 up to 256 and the others open chunk
  // 2.
  for (const Case& c : {Case{"shared, within the chunk", true, 140, 100},
                        Case{"held alone, within the chunk", false, 140, 100},
                        Case{"held alone, from the start", false, 0, 50},
                        Case{"shared, past the chunk", true, 200, 100}}) {
    // Two elements more than are kept, so there is something to cut in each case, including the
    // one that keeps nothing.
    Chunks<int> a = counting(c.keep + 2);
    Chunks<int> other;
    if (c.shared) other = a;
    a.truncate_for(static_cast<size_t>(c.keep), static_cast<size_t>(c.more));
    std::vector<int> model = flatten(counting(c.keep));
    // Index of the chunk that receives the first push, for example 140 / 128 = 1.
    const size_t chunk = static_cast<size_t>(c.keep) / 128;
    // Filled in at the first push rather than before the cut, because a shared chunk may be given
    // new storage by the cut. What must hold is that the address stays the same from the first
    // push on.
    const void* storage = nullptr;
    for (int i = 0; i < c.more; ++i) {
      a.push(-1 - i);
      model.push_back(-1 - i);
      // Pushes past the end of the chunk go to other storage by design and are left out of the
      // address check.
      if (static_cast<size_t>(c.keep + i) / 128 != chunk) continue;
      // Every push up to the end of the chunk goes into the same storage.
      if (storage == nullptr) storage = a.chunk_ptr(chunk);
      EXPECT_EQ(a.chunk_ptr(chunk), storage) << c.name << ", push " << i;
    }
    EXPECT_EQ(flatten(a), model) << c.name;
    if (c.shared) {
      EXPECT_EQ(flatten(other), flatten(counting(c.keep + 2))) << c.name;
    }
  }
}

TEST(Chunks, ReplacedFromAnIndexAsTruncatedForAndAppended) {
  struct Case {
    std::string name;
    bool shared;
    int length;
    int keep;
    int more;
  };
  // A cut at 140 of 150 lands inside the last chunk, one at 256 of 300 on a boundary so that chunk
  // 1 stays full, and one at 100 of 300 goes back into a full chunk and drops two later ones.
  // Keeping 0 leaves no old element at all.
  for (const Case& c : {Case{"held alone, within the chunk", false, 150, 140, 5},
                        Case{"shared, within the chunk", true, 150, 140, 5},
                        Case{"held alone, past the chunk's capacity", false, 150, 140, 100},
                        Case{"held alone, nothing appended", false, 150, 140, 0},
                        Case{"held alone, at a chunk boundary", false, 300, 256, 3},
                        Case{"held alone, back in a full chunk", false, 300, 100, 3},
                        Case{"held alone, from the start", false, 20, 0, 4}}) {
    // Two sequences built alike: one replaced, one cut and appended.
    Chunks<int> replaced = counting(c.length);
    Chunks<int> appended = counting(c.length);
    Chunks<int> replaced_other;
    Chunks<int> appended_other;
    // Each sequence gets a sharer of its own. With one common sharer, what the first operation
    // does to the reference counts could change what the second one does.
    if (c.shared) {
      replaced_other = replaced;
      appended_other = appended;
    }
    // Number of chunks the kept elements occupy, rounded up: 140 gives 2, 256 gives 2, 100 gives 1
    // and 0 gives 0. Chunk last - 1 therefore holds the last kept element, and with nothing kept
    // there is no such chunk, hence the null pointers and the guard before the final comparison.
    const size_t last = (static_cast<size_t>(c.keep) + 127) / 128;
    const void* replaced_storage = last == 0 ? nullptr : replaced.chunk_ptr(last - 1);
    const void* appended_storage = last == 0 ? nullptr : appended.chunk_ptr(last - 1);
    std::vector<int> values;
    for (int i = 0; i < c.more; ++i) values.push_back(-1 - i);
    replaced.replace_from(static_cast<size_t>(c.keep), values);
    // The reference behaviour: cut with room for the new values, then append them. replace_from
    // must end with the same elements, the same chunk sizes and the same decision to keep or copy
    // storage.
    appended.truncate_for(static_cast<size_t>(c.keep), values.size());
    appended.append(values);
    std::vector<int> model = flatten(counting(c.keep));
    model.insert(model.end(), values.begin(), values.end());
    EXPECT_EQ(flatten(replaced), model) << c.name;
    EXPECT_EQ(flatten(appended), model) << c.name;
    ASSERT_EQ(replaced.chunk_count(), appended.chunk_count()) << c.name;
    for (size_t k = 0; k < replaced.chunk_count(); ++k)
      EXPECT_EQ(replaced.chunk(k).size(), appended.chunk(k).size()) << c.name << ", chunk " << k;
    if (last > 0) {
      // The storage of the chunk the cut lands in is kept or copied alike.
      EXPECT_EQ(replaced.chunk_ptr(last - 1) == replaced_storage,
                appended.chunk_ptr(last - 1) == appended_storage)
          << c.name;
    }
    if (c.shared) {
      EXPECT_EQ(flatten(replaced_other), flatten(counting(c.length))) << c.name;
    }
  }
}

TEST(Chunks, BehavesLikeAVectorThroughClonesPushesAndTruncations) {
  // Long enough for several tree levels (more than 32 x 32 chunks).
  std::mt19937 rng(7);
  // Each version pairs a Chunks with a plain vector that receives the same operations and serves
  // as the expected contents. The run begins with a single empty version.
  std::vector<std::pair<Chunks<int>, std::vector<int>>> versions(1);
  for (int step = 0; step < 3000; ++step) {
    auto& [chunks, model] = versions[rng() % versions.size()];
    // Of ten equally likely draws, 0 to 5 push elements (0 up to 19999 of them, the others up to
    // 199), 6 and 7 cut, and 8 and 9 clone until there are twelve versions. The rare large push is
    // what makes the sequences long.
    const auto op = static_cast<unsigned>(rng() % 10);
    if (op < 6) {
      const int n = static_cast<int>(rng() % (op == 0 ? 20000 : 200));
      for (int i = 0; i < n; ++i) {
        chunks.push(step * 1000 + i);
        model.push_back(step * 1000 + i);
      }
    } else if (op < 8) {
      // Mostly a short tail, as a resumed encoding does; sometimes far back.
      const size_t cut =
          rng() % 4 == 0 ? model.size() : std::min<size_t>(model.size(), rng() % 300);
      // Drops between 0 and `cut` elements, and `cut` is at most the length, so n stays within the
      // length. A larger n would trip the assertion in truncate.
      const size_t n = model.size() - (cut == 0 ? 0 : rng() % (cut + 1));
      if (op == 6) {
        chunks.truncate(n);
        model.resize(n);
        continue;
      }
      // Cut with room for what follows, as an extended encoding is.
      const size_t more = rng() % 300;
      chunks.truncate_for(n, more);
      model.resize(n);
      for (size_t i = 0; i < more; ++i) {
        chunks.push(-step * 1000 - static_cast<int>(i));
        model.push_back(-step * 1000 - static_cast<int>(i));
      }
    } else if (versions.size() < 12) {
      // The clone shares storage with the version it came from, so a later write that leaked
      // through would disagree with the other version's vector. Adding it may also move the
      // elements of `versions`, so `chunks` and `model` must not be used after this line; the next
      // step binds them anew.
      versions.emplace_back(chunks, model);
    }
  }
  size_t longest = 0;
  for (const auto& [chunks, model] : versions) {
    ASSERT_EQ(chunks.size(), model.size());
    ASSERT_EQ(flatten(chunks), model);
    ASSERT_EQ(chunks.chunk_count(), (model.size() + 127) / 128);
    // Every chunk but the last must be full. The bound is written as c + 1 so that an empty
    // sequence, with a chunk count of 0, does not wrap around.
    for (size_t c = 0; c + 1 < chunks.chunk_count(); ++c) {
      ASSERT_EQ(chunks.chunk(c).size(), 128u);
    }
    if (!model.empty()) {
      ASSERT_EQ(chunks[model.size() / 2], model[model.size() / 2]);
    }
    longest = std::max(longest, model.size());
  }
  // 32 * 32 * 128 is 131072 elements. If a change to the seed or the operation mix kept all
  // versions shorter than this, the deeper levels would go untested, and this check makes that
  // visible.
  EXPECT_GT(longest, 32u * 32u * 128u);
}

TEST(ChunksDeathTest, TruncateBeyondTheLengthIsAnInternalAssertion) {
  Chunks<int> c = counting(3);
  // The second argument is a regular expression matched against the death message, so the dot is
  // escaped. A change to the assertion text breaks this test.
  EXPECT_DEATH(c.truncate(4), "assertion failed: len <= self\\.len");
}

// ---- Instruction words ------------------------------------------------------

struct ClassCase {
  InstructionWord word;
  InstructionClass cls;
  // Expected number of cycles the word takes to issue.
  uint32_t duration;
};

TEST(Instruction, ClassificationAndDurationFollowTheFirstMatchingRule) {
  // Delays and controls store one cycle less than they take: the Delay ending in 0x8B (139) lasts
  // 140 cycles, and an advance of 199 gives 200. Sends last as many cycles as the words they send,
  // while Return, Sync and Unknown count as 0.
  const ClassCase cases[] = {
      {0x43A00000, InstructionClass::Return, 0},
      {0x40A0008B, InstructionClass::Delay, 140},
      {0x40A7FFFF, InstructionClass::Delay, 0x80000},
      {xpic_control_word(7, 199), InstructionClass::XpicControl, 200},
      {xpic_control_word(0x3FFF, 4095), InstructionClass::XpicControl, 4096},
      {pic_control_word(0x14000, 127), InstructionClass::PicControl, 128},
      {0xF0000000, InstructionClass::PicPairSend, 1},
      {0xFFFFFFFF, InstructionClass::PicPairSend, 64},
      {pic_send_word(10, 0x40005, true), InstructionClass::PicSend, 10},
      {pic_send_word(64, 0x2641, false), InstructionClass::PicSend, 64},
      {explicit_send_word(10, 0, 1), InstructionClass::ExplicitSend, 10},
      {explicit_send_word(64, 0x3FFFF, 7), InstructionClass::ExplicitSend, 64},
      {offset_send_word(4096, 1), InstructionClass::OffsetSend, 4096},
      {offset_send_word(65, 3), InstructionClass::OffsetSend, 65},
      {0x41800003, InstructionClass::Sync, 0},
      {0x12345678, InstructionClass::Unknown, 0},
      {0x00000000, InstructionClass::Unknown, 0},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(classify(c.word), c.cls);
    EXPECT_EQ(instruction_duration(c.word), c.duration);
  }
  // Literal words pin down the bit layout itself. The cases above that are built by helper
  // functions would still pass if a helper and the classifier changed together.
  EXPECT_EQ(explicit_send_word(10, 0, 1), 0x79200001u);
  EXPECT_EQ(delay_word(140), 0x40A0008Bu);
}

TEST(Instruction, ConstructedWordsGiveTheirFieldsBack) {
  const InstructionWord p = pic_control_word(0x4ABCD, 3);
  const InstructionWord x = xpic_control_word(0x2ABC, 9);
  // The pair takes over the values of both controls. Its advances, 3 and 9 here, are not among the
  // fields read back from it; they are checked on the separate control words at the end.
  const PicPairWords pair = pic_pair_send_words(5, 0x123, 6, p, x);
  EXPECT_EQ(send_words(pair.first), 5u);
  EXPECT_EQ(send_operand(pair.first), 0x123u);
  EXPECT_EQ(send_control(pair.first), 6);
  EXPECT_EQ(pic_pair_pic_value(pair.first, pair.second), 0x4ABCDu);
  EXPECT_EQ(pic_pair_xpic_value(pair.second), 0x2ABCu);

  // A PIC send has room for one control, and the flag says which sort it is. Both settings are
  // read back, since the control value alone does not tell them apart.
  EXPECT_EQ(pic_send_control_value(pic_send_word(3, 0x4ABCD, true)), 0x4ABCDu);
  EXPECT_TRUE(pic_send_carries_pic(pic_send_word(3, 0x4ABCD, true)));
  EXPECT_EQ(pic_send_control_value(pic_send_word(3, 0x2ABC, false)), 0x2ABCu);
  EXPECT_FALSE(pic_send_carries_pic(pic_send_word(3, 0x2ABC, false)));

  EXPECT_EQ(offset_send_words(offset_send_word(4096, 2)), 4096u);
  EXPECT_EQ(offset_send_words(offset_send_word(1744, 2)), 1744u);
  EXPECT_EQ(send_control(offset_send_word(1744, 2)), 2);
  EXPECT_EQ(pic_value(p), 0x4ABCDu);
  EXPECT_EQ(pic_advance(p), 3u);
  EXPECT_EQ(xpic_value(x), 0x2ABCu);
  EXPECT_EQ(xpic_advance(x), 9u);
}

// ---- Receive-control encoder -----------------------------------------------

// Every word the state holds, in order.
Words all_words(const EncoderState& state) { return Words(state.words.begin(), state.words.end()); }

// A state whose next word has index `word_count` and is issued at `cursor`.
EncoderState state_at(uint32_t cursor, size_t word_count) {
  // The encoders under test use the number of words already present to decide whether a pair lands
  // on an even index. The Sync words are there to set that number, and the cursor is set
  // independently of them.
  EncoderState state;
  for (size_t i = 0; i < word_count; ++i) state.words.push_back(kPhaseEntrySync);
  state.cursor = cursor;
  return state;
}

// What the encoder added after the `prefix` filler words from state_at.
Words words_after(const EncoderState& state, size_t prefix) {
  Words all = all_words(state);
  return Words(all.begin() + static_cast<std::ptrdiff_t>(prefix), all.end());
}

TEST(ReceiveEncoder, ALongWaitIsARunOfDelays) {
  EncoderState state;
  // With no events, the whole stretch up to the limit 0x80001 is waiting. One Delay covers at most
  // 0x80000 cycles, so a second one of 1 cycle follows. No control group was encoded, hence no
  // checkpoint.
  ASSERT_TRUE(append_receive_events_record(state, {}, 0x80001, true, {}));
  EXPECT_EQ(all_words(state), (Words{delay_word(0x80000), delay_word(1)}));
  EXPECT_EQ(all_words(state), (Words{0x40A7FFFF, 0x40A00000}));
  EXPECT_EQ(state.cursor, 0x80001u);
  EXPECT_TRUE(state.checkpoints.empty());
}

TEST(ReceiveEncoder, APicControlIsIssuedAtMost128CyclesAhead) {
  EncoderState state;
  // The event word's advance field is ignored.
  const ReceiveEvent pointer{200, pic_control_word(0x40, 5), kPointer};
  ASSERT_TRUE(append_receive_events_record(state, std::span(&pointer, 1), 200, false, {}));
  // The largest advance is 127 and the control then takes 128 cycles, so it is issued at 72 to act
  // at 72 + 128 = 200. The limit equals the event's time, so no delay follows.
  EXPECT_EQ(all_words(state), (Words{delay_word(72), pic_control_word(0x40, 127)}));
  EXPECT_EQ(state.cursor, 200u);
}

TEST(ReceiveEncoder, AnXpicControlIsIssuedUpTo4096CyclesAhead) {
  EncoderState state;
  const ReceiveEvent source = source_at(200, 7);
  ASSERT_TRUE(append_receive_events_record(state, std::span(&source, 1), 200, false, {}));
  EXPECT_EQ(all_words(state), (Words{xpic_control_word(7, 199)}));

  EncoderState far;
  const ReceiveEvent late = source_at(5000, 7);
  ASSERT_TRUE(append_receive_events_record(far, std::span(&late, 1), 5000, false, {}));
  // The same rule with the longer XPIC advance: 904 + 4096 = 5000. In the first half the event is
  // within reach and the control is issued at cycle 0, with no delay.
  EXPECT_EQ(all_words(far), (Words{delay_word(904), xpic_control_word(7, 4095)}));
}

// Pointer and source at cycle 16, cursor 10, next control at 100.
std::vector<ReceiveEvent> aligned_pair_events() {
  return {pointer_at(16, 0x50000), source_at(16, 3), teardown_at(100)};
}

TEST(ReceiveEncoder, APairAfterAnEvenWordCountTakesTwoFrontLoadedDelays) {
  EncoderState state = state_at(10, 2);
  const auto events = aligned_pair_events();
  ASSERT_TRUE(
      append_receive_events_record(state, events, 200, true, {.sender_index = 3, .event_base = 7}));
  const PicPairWords pair = pic_pair_send_words(64, 0, 0, events[0].word(), events[1].word());
  // The pair acts one cycle after its issue, so it is issued at 15, after a wait of 5 from cursor
  // 10. Two words precede it, so one Delay would put it at index 3; splitting the wait into 4 + 1
  // puts it at 4. It sends 64 words, reaching cycle 79, the teardown takes 21 cycles to reach 100,
  // and a Delay fills up to the limit 200.
  EXPECT_EQ(words_after(state, 2), (Words{delay_word(4), delay_word(1), pair.first, pair.second,
                                          xpic_control_word(0x640, 20), delay_word(100)}));
  EXPECT_EQ(state.cursor, 200u);
  ASSERT_EQ(state.checkpoints.size(), 2u);
  // Resume point after the pair: 2 filler words plus 4 new ones, and event 7 + 2 = 9 comes next.
  // The limit 99 is one cycle before the teardown at 100.
  EXPECT_EQ(state.checkpoints[0], (Checkpoint{.pair = true,
                                              .limit = 99,
                                              .sender_index = 3,
                                              .event_index = 9,
                                              .word_len = 6,
                                              .cycle = 79}));
  // After the last control, the limit is that of the whole call. The closing Delay comes after
  // this point and is not counted in word_len.
  EXPECT_EQ(state.checkpoints[1], (Checkpoint{.pair = false,
                                              .limit = 200,
                                              .sender_index = 3,
                                              .event_index = 10,
                                              .word_len = 7,
                                              .cycle = 100}));
}

TEST(ReceiveEncoder, APairAfterAnOddWordCountTakesOneDelay) {
  EncoderState state = state_at(10, 1);
  const auto events = aligned_pair_events();
  ASSERT_TRUE(append_receive_events_record(state, events, 200, true, {}));
  const PicPairWords pair = pic_pair_send_words(64, 0, 0, events[0].word(), events[1].word());
  const Words words = words_after(state, 1);
  ASSERT_GE(words.size(), 3u);
  // With one word before it, a single Delay at index 1 already puts the pair at index 2, so the
  // wait of 5 stays whole.
  EXPECT_EQ(words[0], delay_word(5));
  EXPECT_EQ(words[1], pair.first);
  EXPECT_EQ(words[2], pair.second);
}

// A pair acting at 11 must be issued at 10, the cursor itself. There is no wait, so no Delay can
// be added to change the parity, and an odd word count has no valid encoding. In the even case the
// 64-cycle pair ends at 74, leaving 126 cycles up to 200.
TEST(ReceiveEncoder, APairOneCycleAfterTheCursorNeedsAnEvenWordCount) {
  const std::vector<ReceiveEvent> events = {pointer_at(11, 0x50000), source_at(11, 3)};
  EncoderState even = state_at(10, 2);
  ASSERT_TRUE(append_receive_events_record(even, events, 200, true, {}));
  const PicPairWords pair = pic_pair_send_words(64, 0, 0, events[0].word(), events[1].word());
  EXPECT_EQ(words_after(even, 2), (Words{pair.first, pair.second, delay_word(126)}));

  EncoderState odd = state_at(10, 1);
  auto failed = append_receive_events_record(odd, events, 200, true, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ExchangeError::instruction_alignment());

  // Without alignment the parity does not matter.
  EncoderState unaligned = state_at(10, 1);
  EXPECT_TRUE(append_receive_events_record(unaligned, events, 200, false, {}));
}

TEST(ReceiveEncoder, AlignedDelaysAreFrontLoaded) {
  // The wait is too long for one Delay. After two words, the two Delays 0x80000 and 3 reach index
  // 4; after one word a third is needed, so the final 3 is cut into 2 + 1. The maximal Delay stays
  // first both times.
  const uint32_t t = 10 + 0x80000 + 3 + 1;  // a wait of 0x80003 cycles
  const std::vector<ReceiveEvent> events = {pointer_at(t, 0x100), teardown_at(t)};
  EncoderState even = state_at(10, 2);
  ASSERT_TRUE(append_receive_events_record(even, events, t + 10, true, {}));
  EXPECT_EQ(words_after(even, 2).front(), delay_word(0x80000));
  EXPECT_EQ(words_after(even, 2)[1], delay_word(3));

  EncoderState odd = state_at(10, 1);
  ASSERT_TRUE(append_receive_events_record(odd, events, t + 10, true, {}));
  const Words words = words_after(odd, 1);
  EXPECT_EQ((Words{words[0], words[1], words[2]}),
            (Words{delay_word(0x80000), delay_word(2), delay_word(1)}));
}

// An input that breaks one rule of the receive encoder, with the state it starts from and the
// exact error it must give.
struct ReceiveFailure {
  const char* name;
  uint32_t cursor;
  size_t word_count;
  std::vector<ReceiveEvent> events;
  uint32_t limit;
  ExchangeError error;
};

TEST(ReceiveEvent, KeepsEveryControlWordAndKindInEightBytes) {
  // The smallest and largest value and advance of both control forms. With all their bits clear or
  // set, a kind stored over any bit of the word would show up when the word is read back.
  const InstructionWord words[] = {pic_control_word(0, 0), pic_control_word(0x7FFFF, 127),
                                   xpic_control_word(0, 0), xpic_control_word(0x3FFF, 4095)};
  for (const InstructionWord word : words) {
    for (uint8_t kind = kSource; kind <= kPairedFormat; ++kind) {
      ReceiveEvent e{0xFFFFFFFFu, word, kind};
      EXPECT_EQ(e.time, 0xFFFFFFFFu);
      EXPECT_EQ(e.word(), word) << std::hex << word;
      EXPECT_EQ(e.kind(), kind);
      // Changing the kind afterwards must leave the word intact too.
      e.set_kind(kPairedPointer);
      EXPECT_EQ(e.word(), word) << std::hex << word;
      EXPECT_EQ(e.kind(), kPairedPointer);
    }
  }
}

TEST(ReceiveEventDeathTest, OnlyAControlWordIsAnEvent) {
  // The parentheses around the braced construction keep the preprocessor from taking its commas as
  // macro argument separators.
  EXPECT_DEATH((ReceiveEvent{20, delay_word(3), kPointer}), "a receive event holds a control");
}

TEST(ReceiveEncoder, EveryBrokenRuleHasItsPhrase) {
  // Several cases differ by a single cycle. A lone control needs at least one cycle between issue
  // and effect, so an event at the cursor fails. A pair at 20 is issued at 19, so a limit of 19
  // leaves it nothing to send. A pair at 12 with cursor 10 waits one cycle: that single Delay puts
  // it at index 3 and cannot be split.
  const std::vector<ReceiveFailure> cases = {
      {"event before the cursor",
       10,
       0,
       {pointer_at(9, 0)},
       100,
       ExchangeError::schedule("receive event order")},
      {"event at the cursor",
       10,
       0,
       {pointer_at(10, 0)},
       100,
       ExchangeError::schedule("receive control issue interval")},
      {"pair at phase entry",
       0,
       0,
       {pointer_at(0, 0), source_at(0, 1)},
       100,
       ExchangeError::schedule("receive control at phase entry")},
      {"pair issued before the cursor",
       10,
       0,
       {pointer_at(10, 0), source_at(10, 1)},
       100,
       ExchangeError::schedule("plan delay order")},
      {"pair beyond the limit",
       0,
       0,
       {pointer_at(20, 0), source_at(20, 1)},
       10,
       ExchangeError::schedule("receive control order")},
      {"pair without room",
       0,
       0,
       {pointer_at(20, 0), source_at(20, 1)},
       19,
       ExchangeError::schedule("empty SENDPICP interval")},
      {"two PIC controls",
       0,
       0,
       {pointer_at(20, 0), format_at(20, 1)},
       100,
       ExchangeError::schedule("SENDPICP XPIC control")},
      {"two XPIC controls",
       0,
       0,
       {source_at(20, 1), teardown_at(20)},
       100,
       ExchangeError::schedule("SENDPICP PIC control")},
      {"one cycle of wait, wrong parity",
       10,
       2,
       {pointer_at(12, 0), source_at(12, 1)},
       100,
       ExchangeError::instruction_alignment()},
      {"limit before the last control",
       0,
       0,
       {pointer_at(20, 0)},
       10,
       ExchangeError::schedule("plan delay order")},
  };
  for (const ReceiveFailure& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderState state = state_at(c.cursor, c.word_count);
    auto result = append_receive_events_record(state, c.events, c.limit, true, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
  }
}

// ---- Sender-message encoder -------------------------------------------------

TEST(SenderEncoder, AMessageWithoutControlsIsOneExplicitSendAndOffsetSends) {
  struct Case {
    // `expected_tail` leaves out the leading Delay, which the loop adds when the row starts after
    // cycle 0.
    ScheduledSenderRow row;
    Words expected_tail;
  };
  // The encoder divides the payload afresh, whatever sends the row lists: up to 64 words in the
  // Explicit send, then Offset sends of up to 4096. So 10 + 90 becomes 64 + 36, and 10000 words
  // become 64 + 4096 + 4096 + 1744.
  const Case cases[] = {
      {sender_row_at(50, 10, 0x200, 1, {90}),
       {explicit_send_word(64, 0x200, 1), offset_send_word(36, 1)}},
      {sender_row_at(0, 10, 0x30, 2, {4000, 3990, 2000}),
       {explicit_send_word(64, 0x30, 2), offset_send_word(4096, 2), offset_send_word(4096, 2),
        offset_send_word(1744, 2)}},
  };
  for (const Case& c : cases) {
    EncoderState state;
    ASSERT_TRUE(append_sender_message(state, c.row, {}));
    Words expected;
    if (c.row.offset > 0) expected.push_back(delay_word(c.row.offset));
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(all_words(state), expected);
    EXPECT_EQ(state.cursor, c.row.end);
  }
}

TEST(SenderEncoder, AControlOnTheFirstPayloadWordIsUnencodable) {
  EncoderState state;
  // To act at 101 the control would have to ride on a send issued at 100, where the message
  // starts. That leaves no words for the Explicit send, which has to come first.
  const ReceiveEvent event = pointer_at(101, 0x80);
  auto result = append_sender_message(state, sender_row_at(100, 50, 0, 1), std::span(&event, 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeError::schedule("unencodable initial send control"));
}

TEST(SenderEncoder, ASingleControlMidMessageRidesOnAPicSend) {
  const ScheduledSenderRow row = sender_row_at(100, 64, 0x40, 1, {136});  // 200 words
  const ReceiveEvent pointer = pointer_at(150, 0x2000);
  EncoderState state;
  ASSERT_TRUE(append_sender_message(state, row, std::span(&pointer, 1)));
  // The control acts one cycle into the send that carries it, so that send is issued at 149. The
  // Explicit send covers the 49 words before it, the PIC send carries 64 and the remaining 87
  // follow: 49 + 64 + 87 = 200. A pointer's value is its byte address divided by 4.
  EXPECT_EQ(all_words(state),
            (Words{delay_word(100), explicit_send_word(49, 0x40, 1),
                   pic_send_word(64, 0x2000 / 4, true), offset_send_word(87, 1)}));
  EXPECT_EQ(state.cursor, 300u);

  const ReceiveEvent teardown = teardown_at(150);
  EncoderState xpic;
  ASSERT_TRUE(append_sender_message(xpic, row, std::span(&teardown, 1)));
  EXPECT_EQ(all_words(xpic)[2], pic_send_word(64, 0x640, false));
}

TEST(SenderEncoder, APairMidMessageIsAPicPairSendAtAnEvenWordIndex) {
  const ScheduledSenderRow row = sender_row_at(100, 64, 0x40, 1, {136});
  const std::vector<ReceiveEvent> events = {pointer_at(150, 0x2000), source_at(150, 12)};
  // The pair names its own source operand, so the 49 words already sent are added to the row's
  // operand 0x40.
  const PicPairWords pair =
      pic_pair_send_words(64, 0x40 + 49, 1, events[0].word(), events[1].word());

  EncoderState even;
  ASSERT_TRUE(append_sender_message(even, row, events));
  EXPECT_EQ(all_words(even), (Words{delay_word(100), explicit_send_word(49, 0x40, 1), pair.first,
                                    pair.second, offset_send_word(87, 1)}));

  // One word more before: the Explicit send is cut so the pair lands on index 4.
  EncoderState odd = state_at(0, 1);
  ASSERT_TRUE(append_sender_message(odd, row, events));
  // Delay and Explicit send would take indices 1 and 2 and leave the pair at 3. Cutting the 49
  // words into 1 + 48 adds the word that moves it to 4; the data sent and the timing stay the
  // same.
  EXPECT_EQ(words_after(odd, 1),
            (Words{delay_word(100), explicit_send_word(1, 0x40, 1), offset_send_word(48, 1),
                   pair.first, pair.second, offset_send_word(87, 1)}));
  EXPECT_EQ(odd.cursor, 300u);
}

TEST(SenderEncoder, ASendBeforeAPairLeavesAWordToRestoreAlignment) {
  const ScheduledSenderRow row = sender_row_at(100, 64, 0x40, 1, {236});  // 300 words
  const std::vector<ReceiveEvent> events = {teardown_at(150), pointer_at(200, 0x800),
                                            source_at(200, 4)};
  EncoderState state;
  ASSERT_TRUE(append_sender_message(state, row, events));
  const PicPairWords pair =
      pic_pair_send_words(64, 0x40 + 99, 1, events[1].word(), events[2].word());
  // From 149 to the pair's issue at 199 there are 50 words, which one PIC send could carry, but
  // the pair would then land at index 3. The PIC send takes 49 and an Offset send the last one, so
  // the pair starts at index 4. The rest is 300 - 49 - 49 - 1 - 64 = 137.
  EXPECT_EQ(all_words(state), (Words{delay_word(100), explicit_send_word(49, 0x40, 1),
                                     pic_send_word(49, 0x640, false), offset_send_word(1, 1),
                                     pair.first, pair.second, offset_send_word(137, 1)}));
  EXPECT_EQ(state.cursor, 400u);
}

// The sender counterpart of ReceiveFailure: here the row itself can be malformed as well as its
// controls.
struct SenderFailure {
  const char* name;
  uint32_t cursor;
  size_t word_count;
  ScheduledSenderRow row;
  std::vector<ReceiveEvent> events;
  ExchangeError error;
};

// The row is taken by value, so the shared base row of the cases stays as it was.
ScheduledSenderRow with_word(ScheduledSenderRow row, size_t index, InstructionWord word) {
  row.row[index] = word;
  return row;
}

// Breaks the rule that a row's end is its offset plus its payload.
ScheduledSenderRow with_end(ScheduledSenderRow row, uint32_t end) {
  row.end = end;
  return row;
}

TEST(SenderEncoder, EveryBrokenRuleHasItsPhrase) {
  const ScheduledSenderRow row = sender_row_at(100, 50, 0x40, 1);  // ends at 150
  // Some cases depend on arithmetic. The pair at 120 is issued after 19 words, which takes the
  // operand 0x3FFFF past 18 bits. The pair at 102 is issued at 101, so the Explicit send has one
  // word; with one filler word and the Delay before it, the pair would land at index 3 and nothing
  // can be cut.
  const std::vector<SenderFailure> cases = {
      {"row before the cursor", 200, 0, row, {}, ExchangeError::schedule("plan delay order")},
      {"two Explicit sends",
       0,
       0,
       with_word(row, 2, explicit_send_word(3, 0, 1)),
       {},
       ExchangeError::schedule("multiple initial sends")},
      {"no Explicit send",
       0,
       0,
       with_word(row, 1, offset_send_word(50, 1)),
       {},
       ExchangeError::schedule("sender payload")},
      {"control at phase entry",
       0,
       0,
       sender_row_at(0, 50, 0, 1),
       {pointer_at(0, 0)},
       ExchangeError::schedule("send control at phase entry")},
      {"controls out of order",
       0,
       0,
       row,
       {pointer_at(140, 0), teardown_at(120)},
       ExchangeError::schedule("send control order")},
      {"control after the payload",
       0,
       0,
       row,
       {pointer_at(151, 0)},
       ExchangeError::schedule("send control beyond payload")},
      {"end does not match the payload",
       0,
       0,
       with_end(row, 160),
       {},
       ExchangeError::schedule("sender payload horizon")},
      {"pair operand beyond 18 bits",
       0,
       0,
       sender_row_at(100, 50, 0x3FFFF, 1),
       {pointer_at(120, 0), source_at(120, 1)},
       ExchangeError::schedule("SENDPICP operand")},
      {"a third control in one cycle",
       0,
       0,
       row,
       {pointer_at(120, 0), source_at(120, 1), teardown_at(120)},
       ExchangeError::schedule("empty receive-control continuation")},
      {"pair two cycles in, wrong parity",
       0,
       1,
       row,
       {pointer_at(102, 0), source_at(102, 1)},
       ExchangeError::instruction_alignment()},
      {"pair of two XPIC controls",
       0,
       0,
       row,
       {teardown_at(120), source_at(120, 1)},
       ExchangeError::schedule("SENDPICP PIC control")},
  };
  for (const SenderFailure& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderState state = state_at(c.cursor, c.word_count);
    auto result = append_sender_message(state, c.row, c.events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
  }
}

TEST(SenderEncoder, PlainWordsCheckTheirCountAndTheInitialSend) {
  const InstructionWord initial = explicit_send_word(10, 0x40, 1);
  {
    EncoderState state;
    // Ten words remain and eleven are asked for, so the request fails instead of sending past the
    // payload.
    SenderProgress progress{.remaining = 10};
    auto result = emit_sender_words(state, initial, 1, progress, 11, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule("sender payload overflow"));
  }
  {
    EncoderState state;
    SenderProgress progress{.remaining = 10};
    // Zero words are asked for before the initial send has gone out. An Explicit send must carry
    // at least one word, so this is refused.
    auto result = emit_sender_words(state, initial, 1, progress, 0, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule("unencodable initial send control"));
  }
  {
    EncoderState state = state_at(0, 1);
    SenderProgress progress{.remaining = 10, .sent = 5, .initial_sent = true};
    // The message has begun and the next index is 1, which is odd. Alignment needs one more word,
    // but with zero words to send there is no chunk to cut.
    auto result = emit_sender_words(state, initial, 1, progress, 0, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::instruction_alignment());
  }
}

TEST(SenderEncoder, AlignmentCutsTheLastChunkThatCanSpareAWord) {
  const InstructionWord initial = explicit_send_word(10, 0x40, 1);
  EncoderState even;
  SenderProgress progress{.remaining = 5000, .sent = 1, .initial_sent = true};
  ASSERT_TRUE(emit_sender_words(even, initial, 2, progress, 4097, true));
  // 4097 words need two Offset sends, which keep an even index even, so nothing is cut. The
  // initial send is marked as done, so no Explicit send appears, and the progress moves by the
  // full count: 5000 - 4097 = 903 remaining and 1 + 4097 = 4098 sent.
  EXPECT_EQ(all_words(even), (Words{offset_send_word(4096, 2), offset_send_word(1, 2)}));
  EXPECT_EQ(progress.remaining, 903u);
  EXPECT_EQ(progress.sent, 4098u);
  EXPECT_EQ(even.cursor, 4097u);

  EncoderState odd = state_at(0, 1);
  SenderProgress again{.remaining = 5000, .sent = 1, .initial_sent = true};
  ASSERT_TRUE(emit_sender_words(odd, initial, 2, again, 4097, true));
  // From index 1 an odd number of sends is needed. The last chunk has a single word and cannot be
  // split, so the one before it is cut into 1 + 4095, giving three sends and a next index of 4.
  EXPECT_EQ(words_after(odd, 1),
            (Words{offset_send_word(1, 2), offset_send_word(4095, 2), offset_send_word(1, 2)}));
}

}  // namespace
}  // namespace vexa
