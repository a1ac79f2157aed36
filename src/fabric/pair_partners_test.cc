/*
 * Checks partner lookup inside a layout prefix, at its cut-off end and past the end of the C600
 * layout.
 */
#include "fabric/pair_partners.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(C600PairPartners, PairsNeighbouringLogicalTiles) {
  const std::vector<ExchangeResult<uint16_t>> partners = c600_pair_partners(48);
  ASSERT_EQ(partners.size(), 48u);
  EXPECT_EQ(partners[0], ExchangeResult<uint16_t>(1));
  EXPECT_EQ(partners[1], ExchangeResult<uint16_t>(0));
  EXPECT_EQ(partners[46], ExchangeResult<uint16_t>(47));
}

TEST(C600PairPartners, PartnerOutsideThePrefixIsMissing) {
  // Cutting the prefix at 47 drops logical tile 47, so tile 46 loses the partner it has with 48
  // tiles.
  const std::vector<ExchangeResult<uint16_t>> partners = c600_pair_partners(47);
  EXPECT_EQ(partners[46], ExchangeResult<uint16_t>(std::unexpected(ExchangeError::tile(46))));
  EXPECT_TRUE(c600_pair_partners(0).empty());
}

TEST(C600PairPartners, TilesBeyondTheLayoutHaveNoPartner) {
  // Tiles past the layout still get an entry, holding an error.
  const std::vector<ExchangeResult<uint16_t>> partners = c600_pair_partners(1474);
  EXPECT_EQ(partners[1471], ExchangeResult<uint16_t>(1470));
  EXPECT_EQ(partners[1473], ExchangeResult<uint16_t>(std::unexpected(ExchangeError::tile(1473))));
}

}  // namespace
}  // namespace vexa
