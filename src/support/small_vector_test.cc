#include "support/small_vector.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

using Small = SmallVector<uint32_t, 3>;

std::vector<uint32_t> elements(const Small& v) { return {v.begin(), v.end()}; }

// Growing past the inline capacity keeps every element in order, and a clear
// keeps the storage it grew into.
TEST(SmallVector, SpillsToTheHeapInOrderAndClearKeepsTheStorage) {
  Small v;
  EXPECT_TRUE(v.is_inline());
  for (uint32_t i = 0; i < 3; ++i) v.push_back(i);
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(v.capacity(), 3u);
  v.push_back(3);
  v.emplace_back(4u);
  EXPECT_FALSE(v.is_inline());
  EXPECT_GE(v.capacity(), 6u);
  EXPECT_EQ(elements(v), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(v.front(), 0u);
  EXPECT_EQ(v.back(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(v.rbegin(), v.rend()), (std::vector<uint32_t>{4, 3, 2, 1, 0}));

  const size_t grown = v.capacity();
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), grown);
  v.push_back(7);
  EXPECT_EQ(elements(v), std::vector<uint32_t>{7});
}

// Appending an element of the vector itself while it grows copies the value
// before the old storage is freed.
TEST(SmallVector, PushBackOfAnOwnElementSurvivesGrowth) {
  Small v{5, 6, 7};
  v.push_back(v.front());
  v.push_back(v[3]);
  EXPECT_EQ(elements(v), (std::vector<uint32_t>{5, 6, 7, 5, 5}));
}

// Copies and moves, from inline and from heap storage: the elements arrive,
// a moved-from vector is empty and inline, a move takes the heap storage.
TEST(SmallVector, CopiesAndMovesFromInlineAndHeapStorage) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
  };
  for (const Case& c : {Case{"inline", {1, 2}}, Case{"heap", {1, 2, 3, 4, 5, 6, 7}}}) {
    Small source;
    source.assign(c.values.begin(), c.values.end());
    const Small copy(source);
    EXPECT_EQ(copy, c.values) << c.name;
    EXPECT_EQ(copy.is_inline(), c.values.size() <= 3) << c.name;

    const uint32_t* storage = source.data();
    Small moved(std::move(source));
    EXPECT_EQ(moved, c.values) << c.name;
    EXPECT_TRUE(source.empty()) << c.name;
    EXPECT_TRUE(source.is_inline()) << c.name;
    if (c.values.size() > 3) {
      EXPECT_EQ(moved.data(), storage) << c.name;
    }

    Small assigned{9};
    assigned = copy;
    EXPECT_EQ(assigned, c.values) << c.name;
    Small move_assigned{8, 8, 8, 8};
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned, c.values) << c.name;
    EXPECT_TRUE(moved.empty()) << c.name;
  }
}

// Resize grows with copies of the value given and shrinks by dropping the
// tail; equality looks at the elements only.
TEST(SmallVector, ResizeAndEquality) {
  Small v(2, 4);
  v.resize(5, 9);
  EXPECT_EQ(v, (std::vector<uint32_t>{4, 4, 9, 9, 9}));
  v.resize(1);
  EXPECT_EQ(v, std::vector<uint32_t>{4});
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v, Small{4});
  EXPECT_FALSE(v == (Small{4, 4}));
  v.pop_back();
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace vexa
