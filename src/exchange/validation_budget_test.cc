/*
 * Spends one budget of 10 down to zero and checks that a refused request takes nothing.
 */
#include "exchange/validation_budget.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(ValidationBudget, SpendsOnlyWhatRemains) {
  ValidationBudget budget(10);
  EXPECT_TRUE(budget.spend(4));
  EXPECT_EQ(budget.remaining(), 6u);
  EXPECT_FALSE(budget.spend(7));
  EXPECT_EQ(budget.remaining(), 6u);
  EXPECT_TRUE(budget.spend(6));
  EXPECT_EQ(budget.remaining(), 0u);
  // Zero work succeeds even on an empty budget, since 0 >= 0.
  EXPECT_TRUE(budget.spend(0));
  EXPECT_FALSE(budget.spend(1));
}

}  // namespace
}  // namespace vexa
