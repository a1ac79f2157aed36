#pragma once
// Marks on tiles, cleared all at once by starting a new round: whether a
// tile has been seen already among the receivers of one transfer, without
// comparing each receiver with every one before it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

/// Per tile, whether it has been marked in the current round.
class TileMarks {
 public:
  /// Starts a round over `tiles` tiles, none of them marked.
  void begin(size_t tiles) {
    if (marks_.size() != tiles) {
      marks_.assign(tiles, 0);
      round_ = 0;
    }
    // A round count that wraps would meet marks of long ago.
    if (++round_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      round_ = 1;
    }
  }

  /// Marks `tile` (below the count the round began with); true when it was
  /// marked already in this round.
  [[nodiscard]] bool mark(uint16_t tile) {
    uint32_t& mark = marks_[tile];
    if (mark == round_) return true;
    mark = round_;
    return false;
  }

 private:
  std::vector<uint32_t> marks_;
  uint32_t round_ = 0;
};

}  // namespace vexa
