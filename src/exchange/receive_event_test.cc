/*
 * Checks that a receive event reports PIC or XPIC from its instruction word alone, with `classify`
 * as the reference, whatever kind it is built with or later given.
 */
#include "exchange/receive_event.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fabric/instruction.h"

namespace vexa {
namespace {

TEST(ReceiveEvent, TellsAPicControlFromAnXpicOneAsTheWordsClassDoes) {
  struct Case {
    std::string name;
    InstructionWord word;
  };
  // The extremes fill both operand fields with ones, 19 and 7 bits for PIC, 14 and 12 for XPIC, so
  // operand bits that leaked into the answer would show.
  for (const Case& c : {Case{"PIC, zero value and advance", pic_control_word(0, 0)},
                        Case{"PIC, largest value and advance", pic_control_word(0x7FFFF, 127)},
                        Case{"PIC pointer", pic_control_word(0x1234, 5)},
                        Case{"XPIC, zero value and advance", xpic_control_word(0, 0)},
                        Case{"XPIC, largest value and advance", xpic_control_word(0x3FFF, 4095)},
                        Case{"XPIC teardown", xpic_control_word(0x640, 3)}}) {
    const bool pic = classify(c.word) == InstructionClass::PicControl;
    // Without this, a word of some third class would pass as XPIC, since `pic` is merely false for
    // it.
    ASSERT_TRUE(pic || classify(c.word) == InstructionClass::XpicControl) << c.name;
    // The kind is kept apart from the word: it does not decide the answer.
    for (uint8_t kind = 0; kind <= kPairedFormat; ++kind) {
      ReceiveEvent event(17, c.word, kind);
      EXPECT_EQ(event.holds_pic_control(), pic) << c.name << ", kind " << int{kind};
      // Mirrors the kind, so 0 becomes `kPairedFormat` and the reverse; the loop bound keeps the
      // difference from going negative.
      event.set_kind(static_cast<uint8_t>(kPairedFormat - kind));
      EXPECT_EQ(event.holds_pic_control(), pic) << c.name << ", kind changed from " << int{kind};
    }
  }
}

}  // namespace
}  // namespace vexa
