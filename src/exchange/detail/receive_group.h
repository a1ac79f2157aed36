#pragma once
// Receive events are encoded in groups of equal time.

#include <cstddef>
#include <span>

#include "exchange/receive_event.h"

namespace vexa {

/// End of the group of equal-time events starting at `begin`: one event, or
/// two when the next one takes effect in the same cycle. A third event of the
/// same time starts a group of its own (and then fails to encode).
[[nodiscard]] inline size_t receive_group_end(std::span<const ReceiveEvent> events, size_t begin) {
  if (begin + 1 < events.size() && events[begin + 1].time == events[begin].time) return begin + 2;
  return begin + 1;
}

}  // namespace vexa
