#pragma once
// The assignment problem: the least total cost of giving every row of a
// square cost matrix its own column.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

/// The least sum of `cost[row * size + column]` over an assignment of a
/// distinct column to every row of the `size` x `size` matrix `cost`; 0 for
/// size 0. Entries must stay far enough below the largest int64 that `size`
/// of them add up without overflow.
[[nodiscard]] int64_t least_assignment(std::span<const int64_t> cost, size_t size);

}  // namespace vexa
