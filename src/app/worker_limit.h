#pragma once
// The most workers (--jobs) a program starts: every worker holds a phase's
// working state, so a count far past the machine's threads only costs memory
// (a thousand search threads of a small phase took 800 MB). A count past a
// few times the hardware threads is refused, not clamped, so that a result
// that depends on the count (a search with --evaluations) never changes
// behind the user's back.

#include <cstddef>
#include <optional>
#include <string>

namespace vexa {

/// How many workers per hardware thread are allowed at most.
inline constexpr size_t kWorkersPerHardwareThread = 4;

/// The most workers allowed on a machine of `hardware_threads` threads
/// (taken as 1 when unknown, that is 0).
[[nodiscard]] size_t worker_limit(size_t hardware_threads);

/// Nothing when `jobs` workers are allowed on a machine of
/// `hardware_threads` threads; else the usage message
/// "--jobs {jobs} is more than {limit}, 4 per hardware thread of this machine ({threads})".
[[nodiscard]] std::optional<std::string> check_worker_count(size_t jobs, size_t hardware_threads);

}  // namespace vexa
