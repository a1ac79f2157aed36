#pragma once
// The generator's own pseudo-random numbers. Standard library distributions
// differ between library versions, so every draw is plain integer arithmetic
// on xoshiro256** and a generated file depends on the seed alone.

#include <bit>
#include <cstdint>

#include "support/splitmix64.h"
#include "support/wide_product.h"

namespace vexa {

/// xoshiro256** with integer-only helpers for ranges and chances.
class Prng {
 public:
  /// A generator whose whole state is expanded from `seed` by splitmix64.
  explicit Prng(uint64_t seed) {
    for (uint64_t& word : state_) word = splitmix64(seed);
  }

  /// A generator for stream `stream` of `seed`: streams of one seed are
  /// independent, so one phase's draws do not depend on another phase's.
  [[nodiscard]] static Prng stream(uint64_t seed, uint64_t stream) {
    uint64_t mix = stream;
    return Prng(seed ^ splitmix64(mix));
  }

  /// The next 64 random bits.
  [[nodiscard]] uint64_t next() {
    const uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
  }

  /// Uniform in 0..bound-1; `bound` must be positive. Lemire's multiply with
  /// rejection, so no value is favoured.
  [[nodiscard]] uint64_t below(uint64_t bound) {
    WideProduct m = multiply_wide(next(), bound);
    if (m.low < bound) {
      const uint64_t threshold = (0 - bound) % bound;
      while (m.low < threshold) m = multiply_wide(next(), bound);
    }
    return m.high;
  }

  /// Uniform in lo..=hi; lo must not exceed hi.
  [[nodiscard]] uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

  /// True with probability percent / 100.
  [[nodiscard]] bool chance(uint32_t percent) { return below(100) < percent; }

  /// A value in lo..=hi (lo at least 1) that is roughly log-uniform: every
  /// power-of-two band is equally likely, a band that the range only partly
  /// covers in proportion to its covered part. Small values are common and
  /// large ones still appear.
  [[nodiscard]] uint64_t log_uniform(uint64_t lo, uint64_t hi) {
    const int low_band = static_cast<int>(std::bit_width(lo)) - 1;
    const int high_band = static_cast<int>(std::bit_width(hi)) - 1;
    for (int attempt = 0; attempt < 64; ++attempt) {
      // A draw from the whole band, kept only when it lies in the range.
      const int band =
          low_band + static_cast<int>(below(static_cast<uint64_t>(high_band - low_band) + 1));
      const uint64_t band_lo = uint64_t{1} << band;
      const uint64_t value = band_lo + below(band_lo);
      if (value >= lo && value <= hi) return value;
    }
    // A range covering little of its bands, such as 4097..4100.
    return range(lo, hi);
  }

 private:
  uint64_t state_[4];
};

}  // namespace vexa
