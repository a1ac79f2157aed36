#pragma once
// Durations as the driver prints them: milliseconds with three decimals.

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace vexa {

/// (whole seconds + nanoseconds / 1e9) × 1000, in double precision.
[[nodiscard]] inline double milliseconds(std::chrono::nanoseconds duration) {
  const int64_t nanoseconds = duration.count();
  const int64_t seconds = nanoseconds / 1'000'000'000;
  const int64_t rest = nanoseconds % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(rest) / 1e9) * 1000.0;
}

/// A millisecond value with three decimals, e.g. "12.345".
[[nodiscard]] inline std::string format_milliseconds(double ms) {
  return fmt::format("{:.3f}", ms);
}

}  // namespace vexa
