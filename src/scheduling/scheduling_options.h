#pragma once
// What the program scheduling a phase grants it, passed down with the phase
// instead of read from the process: the CPUs it may use and whether its
// events are listened to. A phase's result never depends on them; only how
// its alignment retry is run does.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// Whether anything listens to the events a phase emits while scheduled.
enum class EventListener : uint8_t {
  /// No sink listens: events cost one branch and their order is unseen.
  Absent,
  /// A sink listens: the events must come in one run's order, so two runs
  /// of a phase are not started side by side.
  Present,
};

/// How one phase may be scheduled. The defaults grant one CPU and nobody
/// listening: everything runs on the calling thread.
struct SchedulingOptions {
  /// The CPUs the caller grants this phase. With two or more, the alignment
  /// retry of a phase within its limits starts at once on a second core.
  unsigned cpus = 1;
  /// Whether a sink listens to the phase's events.
  EventListener events = EventListener::Absent;
};

/// The CPUs each of `phases` scheduled at once may use out of `cpus`: an
/// equal share, rounded down (0 when the phases outnumber the CPUs, all of
/// `cpus` for a count of 0).
[[nodiscard]] constexpr unsigned cpus_per_phase(unsigned cpus, size_t phases) {
  if (phases == 0) return cpus;
  return static_cast<unsigned>(cpus / phases);
}

}  // namespace vexa
