#include "exchange/sender_timing_cache.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Every answer is the walk's for the same row and start, errors included,
// however the rows change between the questions.
TEST(SenderTimingCache, AnswersAsTheWalkOverTheRow) {
  const InstructionRow fast{kPhaseEntrySync, delay_word(7), explicit_send_word(4, 0, 1),
                            kReturnWord};
  const InstructionRow slow{kPhaseEntrySync, delay_word(140), explicit_send_word(10, 0, 1),
                            kReturnWord};
  // Refused from 0 for its missing payload, but from a late start for the
  // overflow the walk meets first.
  const InstructionRow no_payload{kPhaseEntrySync, delay_word(7), pic_control_word(3, 2),
                                  kReturnWord};
  struct Question {
    const InstructionRow* row;
    uint32_t start;
  };
  const std::vector<Question> questions{
      {&fast, 0},       {&fast, 90},   {&fast, kMax - 11}, {&fast, kMax - 10},
      {&slow, 90},      {&fast, 90},   {&no_payload, 0},   {&no_payload, kMax - 3},
      {&no_payload, 5}, {&slow, kMax}, {&slow, 3},
  };
  SenderTimingCache cache;
  for (size_t q = 0; q < questions.size(); ++q) {
    SCOPED_TRACE("question " + std::to_string(q));
    const Question& question = questions[q];
    const ExchangeResult<SenderRowTiming> walked = sender_row_timing(*question.row, question.start);
    const ExchangeResult<SenderRowTiming> cached = cache.at(*question.row, question.start);
    ASSERT_EQ(cached.has_value(), walked.has_value());
    if (walked) {
      EXPECT_EQ(*cached, *walked);
    } else {
      EXPECT_EQ(cached.error().to_string(), walked.error().to_string());
    }
  }
}

}  // namespace
}  // namespace vexa
