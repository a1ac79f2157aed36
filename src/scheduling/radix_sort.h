#pragma once
// Sorting 64-bit keys in place, most significant digit first (American flag
// sort): linear in the keys' set bits, and with no scratch beside the keys,
// so that a list of close to a million dependency edges is sorted without a
// second copy of it in the phase's peak memory.

#include <cstdint>
#include <span>

namespace vexa {

/// Sorts `keys` ascending in place. Only the bit positions that some key sets
/// are sorted on, so keys packing narrow fields far apart (an index in each
/// half) cost their fields' widths, not 64 bits.
void radix_sort_in_place(std::span<uint64_t> keys);

}  // namespace vexa
