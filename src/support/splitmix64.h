#pragma once
// splitmix64, the one mixing step behind every seeded draw that must be the
// same on every platform and library version.

#include <cstdint>

namespace vexa {

/// One step of splitmix64: advances `state` and returns a well-mixed word.
[[nodiscard]] inline uint64_t splitmix64(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace vexa
