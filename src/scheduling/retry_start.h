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

/// While alive, counts one phase that this process is scheduling, on any
/// thread: a program scheduling several phases at once has no CPU to spare
/// for a second run of each.
class PhaseInFlight {
 public:
  /// Counts this phase.
  PhaseInFlight();
  /// Stops counting it.
  ~PhaseInFlight();
  PhaseInFlight(const PhaseInFlight&) = delete;
  PhaseInFlight& operator=(const PhaseInFlight&) = delete;

  /// The phases being scheduled now.
  [[nodiscard]] static unsigned count();
};

/// `SecondCore` when `transfers` are within both limits, `cpus` (the CPUs
/// the process may use) give two to each of the `phases_in_flight` and no
/// event sink listens (the two runs' events would interleave); else
/// `Sequential`.
[[nodiscard]] RetryStart retry_start(std::span<const PendingTransfer> transfers, unsigned cpus,
                                     unsigned phases_in_flight);

/// `retry_start` with the CPUs of this process's affinity mask, which
/// are asked for only when `transfers` are within both limits: the phases
/// below them are many, and some take a few microseconds.
[[nodiscard]] RetryStart retry_start(std::span<const PendingTransfer> transfers,
                                     unsigned phases_in_flight);

}  // namespace vexa
