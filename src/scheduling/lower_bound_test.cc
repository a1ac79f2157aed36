/*
 * Compares the bound with hand-computed values, one table row per rule, and covers zero tiles in a
 * separate test because the table's tile count is fixed.
 */
#include "scheduling/lower_bound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Addresses stay 0, as the cases vary only tiles, words, width and partner. Paired64 alone sets no
// partner; a case that needs one passes it.
PendingTransfer transfer(uint16_t source, std::vector<uint16_t> destinations, uint32_t words,
                         ExchangeItemWidth width = ExchangeItemWidth::Word32,
                         std::optional<uint16_t> partner = std::nullopt) {
  PendingTransfer t;
  t.source = source;
  t.partner = partner;
  t.source_addresses = {0};
  for (uint16_t d : destinations) t.destinations.push_back({d, 0});
  t.words = words;
  t.width = width;
  return t;
}

struct BoundCase {
  std::string name;
  std::vector<PendingTransfer> transfers;
  uint32_t bound;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure.
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class EndpointWorkLowerBound : public testing::TestWithParam<BoundCase> {};

TEST_P(EndpointWorkLowerBound, Table) {
  const BoundCase& c = GetParam();
  // The tile count must exceed every tile number in the table, at present at most 6.
  EXPECT_EQ(endpoint_work_lower_bound(c.transfers, 16), c.bound);
}

constexpr auto kPaired = ExchangeItemWidth::Paired64;

// Names become test names, so they must be unique and alphanumeric. In SendAndReceiveNotAdded tile
// 5 sends 3 and receives 4, giving 4 rather than 7.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointWorkLowerBound,
    testing::Values(
        BoundCase{"Empty", {}, 0},
        BoundCase{"SenderAndReceiversCountedApart", {transfer(0, {1, 2, 3}, 10)}, 10},
        BoundCase{"SenderSum", {transfer(0, {1}, 6), transfer(0, {2}, 5)}, 11},
        BoundCase{"PairedEvenCountsItems", {transfer(0, {4}, 8, kPaired)}, 4},
        BoundCase{"PairedOddCountsWords", {transfer(0, {4}, 7, kPaired)}, 7},
        BoundCase{"NoWords", {transfer(0, {4}, 0)}, 0},
        // The partner's send counter adds up with its own sends: 4 + 3.
        BoundCase{"PartnerSendCounted", {transfer(0, {4}, 8, kPaired, 1), transfer(1, {5}, 3)}, 7},
        BoundCase{"RepeatedDestinationCountsTwice", {transfer(0, {6, 6}, 5)}, 10},
        BoundCase{"SendAndReceiveNotAdded", {transfer(5, {1}, 3), transfer(2, {5}, 4)}, 4},
        BoundCase{"Saturates", {transfer(0, {1}, 0xFFFFFFFFu), transfer(0, {2}, 1)}, 0xFFFFFFFFu}),
    [](const testing::TestParamInfo<BoundCase>& instance) { return instance.param.name; });

TEST(EndpointWorkLowerBoundTiles, NoTilesGivesZero) {
  EXPECT_EQ(endpoint_work_lower_bound({}, 0), 0u);
}

}  // namespace
}  // namespace vexa
