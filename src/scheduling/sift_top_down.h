#pragma once
// Restoring a binary max-heap after its top record's key got worse.

#include <cstddef>
#include <span>
#include <utility>

namespace vexa {

/// Moves `heap[0]`, whose key has just become worse, down to its place in a
/// max-heap under `less` (the layout of std::make_heap): one pass down
/// instead of a pop and a push.
template <typename Record, typename Less>
void sift_top_down(std::span<Record> heap, const Less& less) {
  const size_t size = heap.size();
  if (size == 0) return;
  Record moving = std::move(heap[0]);
  size_t hole = 0;
  for (;;) {
    size_t child = 2 * hole + 1;
    if (child >= size) break;
    if (child + 1 < size && less(heap[child], heap[child + 1])) ++child;
    if (!less(moving, heap[child])) break;
    heap[hole] = std::move(heap[child]);
    hole = child;
  }
  heap[hole] = std::move(moving);
}

}  // namespace vexa
