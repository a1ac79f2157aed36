#pragma once
// Whether the incremental run of a phase's alignment retry starts on a second
// core beside the deferred run. It is wanted only when the deferred run's
// programs break the instruction-alignment rule, which shows only at the end
// of that run; started ahead, it is stopped as soon as it is not wanted, and
// the phase's result is the same either way.

#include <cstddef>
#include <cstdint>
#include <span>

#include "scheduling/pending_transfer.h"
#include "scheduling/scheduling_options.h"

namespace vexa {

/// How the incremental run of an alignment retry is started.
enum class RetryStart : uint8_t {
  /// After the deferred run has failed, on the calling thread.
  Sequential,
  /// At once on a thread of its own, beside the deferred run.
  SecondCore,
};

/// The fewest transfers whose retry is started ahead: smaller phases rarely
/// need a retry, and a run beside the deferred one slows that by a few
/// percent (the two share caches and the allocator's page faults).
inline constexpr size_t kRetryAheadMinTransfers = 3000;

/// The most receives (destinations over all transfers) whose retry is started
/// ahead: a larger phase's second schedule, alive beside the first, would
/// take its peak memory past the budget of 64 MB and twice the snapshot.
inline constexpr size_t kRetryAheadMaxReceives = 150000;

/// `SecondCore` when `transfers` are within both limits, `options` grant
/// the phase two CPUs or more and no event sink listens (the two runs'
/// events would interleave); else `Sequential`. A program scheduling several
/// phases at once grants each its share of the CPUs (`cpus_per_phase`).
[[nodiscard]] RetryStart retry_start(std::span<const PendingTransfer> transfers,
                                     const SchedulingOptions& options);

}  // namespace vexa
