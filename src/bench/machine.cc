/*
 * Reads the processor, load and time from the system, falling back to fixed values where a reading
 * of the processor or load fails.
 */
#include "bench/machine.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace vexa {

MachineInfo machine_info() {
  MachineInfo info{"unknown", 1};
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("model name")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) info.cpu = line.substr(start);
    // Each logical processor has its own entry; the first one found is enough.
    break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) info.cores = static_cast<unsigned>(online);
  return info;
}

std::array<double, 3> load_averages() {
  std::array<double, 3> load{};
  // Fewer than three samples may come back, so a partial answer is cleared to zeros.
  if (getloadavg(load.data(), 3) != 3) load = {};
  return load;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // The text takes 20 characters, well within the buffer.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace vexa
