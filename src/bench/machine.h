#pragma once
// The machine a run happens on, as the result file records it.

#include <array>
#include <string>

namespace vexa {

/// The processor model and how many cores are online.
struct MachineInfo {
  /// The first "model name" of /proc/cpuinfo; "unknown" when there is none.
  std::string cpu;
  unsigned cores = 1;
};

/// This machine.
[[nodiscard]] MachineInfo machine_info();

/// The 1-, 5- and 15-minute load averages (zeros when unavailable).
[[nodiscard]] std::array<double, 3> load_averages();

/// The current time in UTC, ISO 8601 to the second, e.g. "2026-05-02T10:15:00Z".
[[nodiscard]] std::string utc_now();

}  // namespace vexa
