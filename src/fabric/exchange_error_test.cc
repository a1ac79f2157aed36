#include "fabric/exchange_error.h"

#include <string>

#include <gtest/gtest.h>

namespace vexa {
namespace {

struct DisplayCase {
  ExchangeError error;
  std::string text;
};

TEST(ExchangeError, DisplayTexts) {
  const DisplayCase cases[] = {
      {ExchangeError::validation_budget_exceeded(),
       "exchange incremental-encoding work budget exhausted"},
      {ExchangeError::tile(12), "logical tile 12 is out of range"},
      {ExchangeError::tile(65535), "logical tile 65535 is out of range"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set"},
      {ExchangeError::schedule("sender payload overflow"),
       "exchange schedule is not encodable: sender payload overflow"},
      {ExchangeError::schedule("truncated SENDPICP payload"),
       "exchange schedule is not encodable: truncated SENDPICP payload"},
      // Its own kind, printed as the phrase it had as a `Schedule` error.
      {ExchangeError::instruction_alignment(),
       "exchange schedule is not encodable: SENDPICP instruction alignment"},
      // Nothing raises this kind or `HostPacket`; their texts stay part of the kind.
      {ExchangeError{.kind = ExchangeError::Kind::PlanOffsetRange, .value = 1000, .maximum = 999},
       "exchange event offset 1000 cycles from the phase-entry sync exceeds the encodable maximum "
       "of 999 cycles"},
      // Lower-case hexadecimal without leading zeros.
      {ExchangeError::address(0x7FFF0), "tile address 0x7fff0 is not encodable"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable"},
      {ExchangeError::address(0xFFFFFFFF), "tile address 0xffffffff is not encodable"},
      {ExchangeError{.kind = ExchangeError::Kind::HostPacket},
       "host exchange address or length is not encodable"},
  };
  for (const DisplayCase& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ExchangeError, SchedulePhrasesCompareByText) {
  // Phrases are compared by their text, not by where the text is stored.
  const std::string copy = "sender payload overflow";
  // The error keeps only the pointer from c_str(), so the copied string has to outlive it.
  EXPECT_EQ(ExchangeError::schedule("sender payload overflow"),
            ExchangeError::schedule(copy.c_str()));
  EXPECT_NE(ExchangeError::schedule("sender payload overflow"),
            ExchangeError::schedule("truncated SENDPICP payload"));
  EXPECT_TRUE(ExchangeError::schedule("sender payload overflow").is_schedule(copy));
  // is_schedule looks at the kind as well as the phrase, so a Tile error is refused.
  EXPECT_FALSE(ExchangeError::tile(3).is_schedule(""));
  // The alignment failure is decided by its kind, not by a phrase.
  EXPECT_FALSE(ExchangeError::instruction_alignment().is_schedule(
      ExchangeError::instruction_alignment().text));
  // Both errors hold the value 3, which leaves the kind as the only difference.
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
}

}  // namespace
}  // namespace vexa
