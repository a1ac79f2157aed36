/*
 * Decides from the phase's size, the granted CPUs and the event listener whether a retry may start
 * ahead; the cheap option checks come before the walk over the transfers.
 */
#include "scheduling/retry_start.h"

namespace vexa {
namespace {

// At least the fewest transfers and at most the most receives.
[[nodiscard]] bool within_limits(std::span<const PendingTransfer> transfers) {
  if (transfers.size() < kRetryAheadMinTransfers) return false;
  size_t receives = 0;
  for (const PendingTransfer& t : transfers) {
    receives += t.destinations.size();
    // Tested inside the loop to stop early; exactly the limit still passes.
    if (receives > kRetryAheadMaxReceives) return false;
  }
  return true;
}

}  // namespace

RetryStart retry_start(std::span<const PendingTransfer> transfers,
                       const SchedulingOptions& options) {
  if (options.cpus < 2 || options.events == EventListener::Present) return RetryStart::Sequential;
  if (!within_limits(transfers)) return RetryStart::Sequential;
  return RetryStart::SecondCore;
}

}  // namespace vexa
