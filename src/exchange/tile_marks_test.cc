#include "exchange/tile_marks.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(TileMarks, ATileIsMarkedOncePerRound) {
  TileMarks marks;
  marks.begin(4);
  EXPECT_FALSE(marks.mark(2));
  EXPECT_FALSE(marks.mark(0));
  EXPECT_TRUE(marks.mark(2));
  EXPECT_FALSE(marks.mark(3));
  // A new round forgets every mark, and so does one over another tile count.
  marks.begin(4);
  EXPECT_FALSE(marks.mark(2));
  EXPECT_TRUE(marks.mark(2));
  marks.begin(8);
  EXPECT_FALSE(marks.mark(2));
  EXPECT_FALSE(marks.mark(7));
  EXPECT_TRUE(marks.mark(7));
}

}  // namespace
}  // namespace vexa
