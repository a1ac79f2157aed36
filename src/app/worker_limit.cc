/*
 * Derives the worker limit from the hardware thread count and words the refusal of a larger one.
 */
#include "app/worker_limit.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexa {

// 8 threads allow 32 workers; an unknown count, 0, is raised to 1 and allows 4.
size_t worker_limit(size_t hardware_threads) {
  return kWorkersPerHardwareThread * std::max<size_t>(1, hardware_threads);
}

std::optional<std::string> check_worker_count(size_t jobs, size_t hardware_threads) {
  const size_t limit = worker_limit(hardware_threads);
  if (jobs <= limit) return std::nullopt;
  // The same raise to 1 as in worker_limit, so the figures shown multiply to the limit.
  return fmt::format("--jobs {} is more than {}, {} per hardware thread of this machine ({})", jobs,
                     limit, kWorkersPerHardwareThread, std::max<size_t>(1, hardware_threads));
}

}  // namespace vexa
