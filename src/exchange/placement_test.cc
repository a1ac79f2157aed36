/*
 * Checks that clearing a list of prepared tile changes drops its hold on a shared base encoding,
 * and that a change added afterwards starts with empty, default fields.
 */
#include "exchange/placement.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// ---- Prepared changes ---------------------------------------------------------------

TEST(PreparedSchedules, ClearingReleasesEncodingsAndAChangeFromKeptStorageHoldsNone) {
  PreparedSchedules changes;
  auto base = std::make_shared<const EncodedSchedule>();
  // Observes the schedule without owning it, so its expiry shows that no owner is left.
  const std::weak_ptr<const EncodedSchedule> watched = base;
  {
    TileChange& change = changes.add();
    change.tile = 3;
    change.edits.push_back(TileEdit{TileEdit::Kind::InsertEvent, 2, {}, {}});
    change.encoding = ChangeEncoding::Validated;
    // Moved, not copied: a local `base` still owning the schedule would keep `watched` from
    // expiring after the clear.
    change.base = std::move(base);
    change.resume = ResumePoint{.checkpoints = 1, .words = 7};
    change.tail.word_base = 7;
    change.tail.cursor = 9;
    for (uint32_t w = 0; w < 100; ++w) change.tail.words.push_back(w);
    change.tail.checkpoints.push_back(Checkpoint{});
  }
  changes.add().tile = 6;
  ASSERT_EQ(changes.size(), 2u);
  changes.clear();
  EXPECT_EQ(changes.size(), 0u);
  EXPECT_TRUE(watched.expired());

  // The first change gave every field checked below a non-default value, so leftovers from it
  // would show here.
  const TileChange& reused = changes.add();
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(reused.edits.size(), 0u);
  EXPECT_EQ(reused.encoding, ChangeEncoding::None);
  EXPECT_EQ(reused.base, nullptr);
  EXPECT_EQ(reused.resume, ResumePoint{});
  EXPECT_EQ(reused.tail.word_base, 0u);
  EXPECT_EQ(reused.tail.cursor, 0u);
  EXPECT_EQ(reused.tail.words.size(), 0u);
  EXPECT_EQ(reused.tail.checkpoints.size(), 0u);
}

}  // namespace
}  // namespace vexa
