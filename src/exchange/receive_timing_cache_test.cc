#include "exchange/receive_timing_cache.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/topology.h"

namespace vexa {
namespace {

// The receiver rows of a multicast from tile 0 to tiles 1..3 of a C600 prefix.
ReceiverRows receiver_rows(uint32_t words) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(4);
  const Topology topology = std::move(*Topology::create(std::move(physical)));
  const std::vector<uint16_t> receivers{1, 2, 3};
  return topology.multicast(0, receivers, words, 0)->receiver_rows;
}

// Every answer is what the uncached functions give for the same inputs,
// however the inputs change between the questions.
TEST(ReceiveTimingCache, AnswersAsTheFunctionsItCaches) {
  const ReceiverRows first = receiver_rows(8);
  const ReceiverRows second = receiver_rows(40);
  ASSERT_NE(first, second);
  LastReceive previous;
  previous.source_ready = 120;
  previous.payload_ready = 125;
  struct Question {
    const ReceiverRows* rows;
    size_t row;
    uint32_t offset;
    uint32_t items;
    std::optional<LastReceive> last;
  };
  const std::vector<Question> questions{
      {&first, 0, 0, 8, std::nullopt},  {&first, 0, 0, 8, std::nullopt},
      {&first, 0, 5, 8, std::nullopt},  {&first, 0, 5, 9, std::nullopt},
      {&first, 0, 5, 9, previous},      {&first, 2, 5, 9, previous},
      {&second, 2, 5, 9, previous},     {&second, 1, 0, 40, std::nullopt},
      {&first, 1, 0, 40, std::nullopt},
  };
  ReceiveTimingCache cache;
  for (size_t q = 0; q < questions.size(); ++q) {
    const Question& question = questions[q];
    cache.use(*question.rows);
    const ExchangeResult<ReceiveRowTiming> timing =
        receive_row_timing((*question.rows)[question.row], 0);
    ASSERT_TRUE(timing.has_value()) << q;
    EXPECT_EQ(cache.timing(question.row), timing) << q;
    EXPECT_EQ(cache.window(question.row, question.offset, question.items, question.last),
              scheduled_receive_window(*timing, question.offset, question.items, question.last))
        << q;
  }
}

// A row that does not time gives its error for the timing and the window.
TEST(ReceiveTimingCache, ATimingErrorIsTheWindowsError) {
  ReceiverRows rows = receiver_rows(8);
  rows[1][0] = kReturnWord;
  ReceiveTimingCache cache;
  cache.use(rows);
  const ExchangeResult<ReceiveRowTiming> expected = receive_row_timing(rows[1], 0);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(cache.timing(1), expected);
  EXPECT_EQ(cache.window(1, 0, 8, std::nullopt).error(), expected.error());
  EXPECT_TRUE(cache.window(0, 0, 8, std::nullopt).has_value());
}

}  // namespace
}  // namespace vexa
