#pragma once
// The full 128-bit product of two 64-bit words, for unbiased draws in a range
// by multiplication: standard C++ has no 128-bit integer.

#include <cstdint>

namespace vexa {

/// The 128-bit product of two 64-bit words, as its high and low halves.
struct WideProduct {
  uint64_t high = 0;
  uint64_t low = 0;
};

/// `a * b` in full, from 32-bit halves: standard C++ has no 128-bit integer.
[[nodiscard]] constexpr WideProduct multiply_wide(uint64_t a, uint64_t b) {
  const uint64_t a_low = a & 0xFFFFFFFFu;
  const uint64_t a_high = a >> 32;
  const uint64_t b_low = b & 0xFFFFFFFFu;
  const uint64_t b_high = b >> 32;
  const uint64_t low_low = a_low * b_low;
  const uint64_t high_low = a_high * b_low;
  // At most 3 * (2^32 - 1) + (2^32 - 1)^2 = 2^64 - 1: no carry is lost.
  const uint64_t middle = (low_low >> 32) + (high_low & 0xFFFFFFFFu) + a_low * b_high;
  return {a_high * b_high + (high_low >> 32) + (middle >> 32), a * b};
}

}  // namespace vexa
