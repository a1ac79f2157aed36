#pragma once
// How many CPUs this process may run on: the affinity mask it was started
// with (a process pinned with taskset sees only its own), not the machine's.

namespace vexa {

/// The CPUs in this process's affinity mask; 1 when it cannot be read.
[[nodiscard]] unsigned usable_cpus();

}  // namespace vexa
