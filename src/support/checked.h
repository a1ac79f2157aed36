#pragma once
// Checked and saturating integer arithmetic. Cycle and address arithmetic that
// would leave its width is an error in this system, never a wrap.

#include <cstdint>
#include <limits>
#include <optional>

namespace vexa {

/// a + b, or nothing when the sum leaves 32 bits.
[[nodiscard]] inline std::optional<uint32_t> checked_add(uint32_t a, uint32_t b) {
  uint32_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a - b, or nothing when b > a.
[[nodiscard]] inline std::optional<uint32_t> checked_sub(uint32_t a, uint32_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

/// a * b, or nothing when the product leaves 32 bits.
[[nodiscard]] inline std::optional<uint32_t> checked_mul(uint32_t a, uint32_t b) {
  uint32_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a - b, or 0 when b > a.
[[nodiscard]] inline uint32_t saturating_sub(uint32_t a, uint32_t b) { return b > a ? 0 : a - b; }

/// a + b, at most the largest u64.
[[nodiscard]] inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

/// a - b, or 0 when b > a.
[[nodiscard]] inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

/// a * b, at most the largest u64.
[[nodiscard]] inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

/// v clamped to the u32 range.
[[nodiscard]] inline uint32_t saturate_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

}  // namespace vexa
