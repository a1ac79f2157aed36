#pragma once
// How many CPUs this process may run on: the affinity mask it was started
// with (a process pinned with taskset sees only its own), not the machine's;
// and a thread started beside its caller placed on another of them.

#include <pthread.h>

#include <optional>

namespace vexa {

/// The CPUs in this process's affinity mask; 1 when it cannot be read.
[[nodiscard]] unsigned usable_cpus();

/// Lets `thread` run on every CPU of the calling thread's affinity mask but
/// the one the caller runs on now. A thread started to work beside its
/// caller is otherwise often left queued on the caller's CPU for tens of
/// milliseconds, the two sharing it, before the kernel moves one of them.
/// Returns the CPU kept for the caller, or nothing (and `thread` keeps its
/// mask) when the mask has no other CPU or cannot be read or set.
std::optional<unsigned> keep_off_caller_cpu(pthread_t thread);

}  // namespace vexa
