/*
 * Computes the cost of a cheapest row-to-column matching, without returning the matching itself.
 * Each round enters one row, grows a tree of columns until it reaches a free one, then shifts
 * matches back along the path found. Arrays are 1-based, with index 0 standing for "no row" or the
 * root column.
 */
#include "explore/least_assignment.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace vexa {

// The Hungarian method with potentials: rows are added one at a time, each
// along the shortest augmenting path in reduced costs.
int64_t least_assignment(std::span<const int64_t> cost, size_t size) {
  constexpr int64_t kInfinite = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> u(size + 1, 0), v(size + 1, 0), least(size + 1);
  std::vector<size_t> row_of(size + 1, 0), way(size + 1, 0);
  std::vector<bool> used(size + 1);
  for (size_t row = 1; row <= size; ++row) {
    row_of[0] = row;
    size_t column = 0;
    std::fill(least.begin(), least.end(), kInfinite);
    std::fill(used.begin(), used.end(), false);
    do {
      used[column] = true;
      const size_t at = row_of[column];
      int64_t delta = kInfinite;
      size_t next = 0;
      for (size_t j = 1; j <= size; ++j) {
        if (used[j]) continue;
        const int64_t reduced = cost[(at - 1) * size + (j - 1)] - u[at] - v[j];
        if (reduced < least[j]) {
          least[j] = reduced;
          way[j] = column;
        }
        if (least[j] < delta) {
          delta = least[j];
          next = j;
        }
      }
      for (size_t j = 0; j <= size; ++j) {
        if (used[j]) {
          // Shifting both potentials by delta keeps matched pairs at reduced cost 0.
          u[row_of[j]] += delta;
          v[j] -= delta;
        } else {
          least[j] -= delta;
        }
      }
      column = next;
    } while (row_of[column] != 0);
    do {
      const size_t previous = way[column];
      row_of[column] = row_of[previous];
      column = previous;
    } while (column != 0);
  }
  // Column 0 is in every tree, so v[0] fell by each delta, and those add up to the total cost.
  return -v[0];
}

}  // namespace vexa
