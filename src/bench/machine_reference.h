#pragma once
// A fixed workload that measures how fast the machine is at the moment,
// independent of the scheduler's code: timed next to every phase, it lets a
// comparison of two runs tell the machine's drift from a change of the build.
// It is timed in its own process, vexa-bench-reference (reference/main.cc),
// built with fixed flags of its own, so that what the build under test
// changes (flags, allocator, sanitizers) leaves it alone. Only the standard
// library and support/siphash are compiled into it.

#include <cstddef>
#include <cstdint>
#include <vector>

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

/// One random cycle through 4 MB of slots the workload walks: each slot
/// holds the next one's index. Made once for the process, as it is the same
/// on every call; the helper makes it before its first timing.
[[nodiscard]] const std::vector<uint32_t>& chase_cycle();

}  // namespace vexa
