#include "scheduling/retry_start.h"

#include <atomic>

#include "support/event.h"
#include "support/usable_cpus.h"

namespace vexa {
namespace {

std::atomic<unsigned> g_phases_in_flight{0};

// At least the fewest transfers and at most the most receives.
[[nodiscard]] bool within_limits(std::span<const PendingTransfer> transfers) {
  if (transfers.size() < kRetryAheadMinTransfers) return false;
  size_t receives = 0;
  for (const PendingTransfer& t : transfers) {
    receives += t.destinations.size();
    if (receives > kRetryAheadMaxReceives) return false;
  }
  return true;
}

// For a phase within the limits: a second core when `cpus` leave two for
// each phase in flight and no event sink listens.
[[nodiscard]] RetryStart start_for(unsigned cpus, unsigned phases_in_flight) {
  if (cpus < 2 || cpus / 2 < phases_in_flight || event_sink_installed())
    return RetryStart::Sequential;
  return RetryStart::SecondCore;
}

}  // namespace

PhaseInFlight::PhaseInFlight() { g_phases_in_flight.fetch_add(1, std::memory_order_relaxed); }

PhaseInFlight::~PhaseInFlight() { g_phases_in_flight.fetch_sub(1, std::memory_order_relaxed); }

unsigned PhaseInFlight::count() { return g_phases_in_flight.load(std::memory_order_relaxed); }

RetryStart retry_start(std::span<const PendingTransfer> transfers, unsigned cpus,
                       unsigned phases_in_flight) {
  if (!within_limits(transfers)) return RetryStart::Sequential;
  return start_for(cpus, phases_in_flight);
}

RetryStart retry_start(std::span<const PendingTransfer> transfers, unsigned phases_in_flight) {
  if (!within_limits(transfers)) return RetryStart::Sequential;
  return start_for(usable_cpus(), phases_in_flight);
}

}  // namespace vexa
