/*
 * Reads the calling thread's affinity mask, either to count its CPUs or to steer another thread
 * away from the caller's current one.
 */
#include "support/usable_cpus.h"

#include <sched.h>

namespace vexa {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::optional<unsigned> keep_off_caller_cpu(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int here = sched_getcpu();
  if (here < 0) return std::nullopt;
  const auto cpu = static_cast<unsigned>(here);
  // Clearing the only CPU would leave an empty mask; {2, 5} with the caller on 2 leaves {5}.
  if (CPU_COUNT(&set) < 2 || !CPU_ISSET(cpu, &set)) return std::nullopt;
  CPU_CLR(cpu, &set);
  if (pthread_setaffinity_np(thread, sizeof(set), &set) != 0) return std::nullopt;
  return cpu;
}

}  // namespace vexa
