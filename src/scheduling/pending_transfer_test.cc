/*
 * Checks how a snapshot problem becomes a list of pending transfers and how a transfer's source
 * addresses become memory elements. The conversion tests build small problems by hand, pass them
 * with a tile count to the conversion, and compare either the converted fields or the exact error.
 * The table at the end skips the conversion: it fills in addresses and a word count directly and
 * calls the element refresh alone.
 */
#include "scheduling/pending_transfer.h"

#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using E = ExchangeMemoryElement;

ExchangeScheduleTransfer word_transfer(uint16_t source, std::vector<uint32_t> sources,
                                       std::vector<ExchangeScheduleDestination> destinations,
                                       uint32_t words) {
  return {source, std::move(sources), std::move(destinations), words, ExchangeItemWidth::Word32};
}

TEST(PendingFromProblem, LoopbackIntoSeparateElementsConverts) {
  // 16 words are 64 bytes, so the source covers 0x0 to 0x3F in element 0 while the copy on the
  // same tile starts at 0x4000, the first address of element 1.
  const ExchangeScheduleProblem problem{3, {word_transfer(0, {0x0}, {{0, 0x4000}, {1, 0x0}}, 16)}};
  const auto pending = pending_from_problem(problem, 4);
  ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
  ASSERT_EQ(pending->size(), 1u);
  const PendingTransfer& t = (*pending)[0];
  EXPECT_EQ(t.source, 0);
  EXPECT_EQ(t.partner, std::nullopt);
  EXPECT_EQ(t.source_addresses, std::vector<uint32_t>{0x0});
  EXPECT_EQ(t.destinations, (std::vector<PendingDestination>{{0, 0x4000}, {1, 0x0}}));
  EXPECT_EQ(t.words, 16u);
  EXPECT_EQ(t.width, ExchangeItemWidth::Word32);
  EXPECT_EQ(t.source_elements, (std::vector<E>{{false, 0}}));
  // The list is the source followed by the destinations, without removing duplicates: tile 0
  // appears twice because it sends to itself.
  EXPECT_EQ(t.tiles(), (std::vector<uint16_t>{0, 0, 1}));
}

TEST(PendingFromProblem, LoopbackIntoSharedElementIsRejected) {
  // The destination on tile 0 starts at 0x3FC0, still below 0x4000, so it shares element 0 with
  // the source at 0x0.
  const ExchangeScheduleProblem problem{3, {word_transfer(0, {0x0}, {{0, 0x3FC0}, {1, 0x0}}, 32)}};
  const auto pending = pending_from_problem(problem, 4);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), ExchangeLoweringError::invalid_snapshot(
                                 "phase 3 transfer 0 has invalid destination tile 0"));
}

TEST(PendingFromProblem, FirstFailingTransferEndsTheConversion) {
  // Transfer 1 fails its word count; transfer 2 would fail its source tile.
  const ExchangeScheduleProblem problem{
      7,
      {word_transfer(0, {0x0}, {{1, 0x0}}, 4), word_transfer(1, {0x0}, {{2, 0x0}}, 0),
       word_transfer(9, {0x0}, {{2, 0x0}}, 4)}};
  const auto pending = pending_from_problem(problem, 4);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(),
            ExchangeLoweringError::invalid_snapshot("phase 7 transfer 1 has invalid word count 0"));
}

TEST(PendingFromProblem, PairedSourceGetsItsPartner) {
  const ExchangeScheduleProblem problem{
      1, {{0, {0x100}, {{2, 0x0}, {3, 0x0}}, 256, ExchangeItemWidth::Paired64}}};
  const auto pending = pending_from_problem(problem, 4);
  ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
  EXPECT_EQ((*pending)[0].partner, std::optional<uint16_t>(1));
  // The partner comes directly after its source, before the destinations.
  EXPECT_EQ((*pending)[0].tiles(), (std::vector<uint16_t>{0, 1, 2, 3}));
}

TEST(PendingFromProblem, PairedPartnerOutsideTheTileCountFails) {
  const ExchangeScheduleProblem problem{
      1, {{46, {0x0}, {{0, 0x0}}, 128, ExchangeItemWidth::Paired64}}};
  // With 47 tiles the last is 46, so the source is in range and the pairing is what fails. The
  // error names the source tile.
  const auto pending = pending_from_problem(problem, 47);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), ExchangeLoweringError(ExchangeError::tile(46)));
}

struct ElementsCase {
  std::vector<uint32_t> addresses;
  uint32_t words;
  std::vector<E> elements;
};

class SourceElements : public testing::TestWithParam<ElementsCase> {};

TEST_P(SourceElements, CoverEveryIterationAscending) {
  PendingTransfer t;
  t.source_addresses = GetParam().addresses;
  t.words = GetParam().words;
  t.source_elements = {{true, 99}};  // stale contents are replaced
  // Four words from 0x7FFFC end at 0x8000B, so the first row crosses 0x80000 and needs an element
  // on each side. The second row's two iterations stay in one element, which is listed once.
  t.refresh_source_elements();
  EXPECT_EQ(t.source_elements, GetParam().elements);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceElements,
    testing::Values(ElementsCase{{0x7FFFC}, 4, {{false, 31}, {true, 0}}},
                    ElementsCase{{0x0, 0x10}, 4, {{false, 0}}},
                    ElementsCase{{0x80000}, 1, {{true, 0}}},
                    ElementsCase{{0x88000}, 1, {{true, 1}}},
                    // Later iterations may lie below earlier ones or repeat them.
                    ElementsCase{{0x88000, 0x4000, 0x88004}, 1, {{false, 1}, {true, 1}}}));

}  // namespace
}  // namespace vexa
