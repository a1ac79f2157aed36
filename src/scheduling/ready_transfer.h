#pragma once
// The priority record of a ready transfer in a greedy run and the orders on
// it: the earliest start first, then the most remaining work on its tiles,
// then the fields that never change while it waits.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// The priority record of one ready transfer.
struct ReadyTransfer {
  /// Estimated earliest start cycle.
  uint32_t ready = 0;
  /// Sum of the remaining work of the transfer's tiles (with repeats).
  uint64_t pressure = 0;
  size_t destinations = 0;
  uint32_t work = 0;
  uint16_t source = 0;
  size_t transfer = 0;
};

/// The part of `StaticPriorityLess` after the pressure: the fields that never
/// change while a transfer waits (destinations, work, source tile, transfer
/// index), so a total order that can be ranked once per run.
struct FixedPriorityLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.work != b.work) return a.work < b.work;
    if (a.source != b.source) return a.source > b.source;
    return a.transfer > b.transfer;
  }
};

/// The part of `ready_transfer_less` after the ready cycle: true when `a`
/// ranks below `b` by pressure, then destinations, work, source tile (the
/// smaller ranks higher) and transfer index (the smaller ranks higher). The
/// transfer index makes it a total order.
struct StaticPriorityLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.pressure != b.pressure) return a.pressure < b.pressure;
    return FixedPriorityLess{}(a, b);
  }
};

/// `ready_transfer_less` as a function object the heaps inline: the later
/// ready cycle ranks lower, then `StaticPriorityLess`.
struct ReadyLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.ready != b.ready) return a.ready > b.ready;
    return StaticPriorityLess{}(a, b);
  }
};

/// True when `a` has lower priority than `b`: the greater record has the
/// smaller ready cycle, then the larger pressure, more destinations, more work,
/// the smaller source tile, the smaller transfer index.
[[nodiscard]] inline bool ready_transfer_less(const ReadyTransfer& a, const ReadyTransfer& b) {
  return ReadyLess{}(a, b);
}

}  // namespace vexa
