#pragma once
// A fixed workload that measures how fast the machine is at the moment,
// independent of the scheduler's code: timed next to every phase, it lets a
// comparison of two runs tell the machine's drift from a change of the build.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// Keys the reference workload allocates, sorts and hashes.
inline constexpr uint32_t kReferenceKeys = 1u << 15;

/// Timed runs of a phase that get a reference sample before them; later runs
/// of a very long phase go without, so that the reference cannot swamp it.
inline constexpr size_t kReferenceSamplesAtMost = 1000;

/// Runs the reference workload once: pseudo-random keys from a fixed seed
/// are allocated and sorted, a random cycle through 4 MB is walked, and many
/// small blocks are allocated and filled. Returns the hash of what they
/// produced, the same on every run and every build, so that a test can check
/// the work done never changes.
[[nodiscard]] uint64_t run_machine_reference();

/// Runs the reference workload once and returns how long it took (ms).
[[nodiscard]] double time_machine_reference();

}  // namespace vexa
