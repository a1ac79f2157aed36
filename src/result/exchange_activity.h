#pragma once
// One interval that a placed transfer occupies on one tile.

#include <cstdint>

#include "result/exchange_activity_kind.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// A half-open cycle interval [start, end).
struct ActivityCycles {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const ActivityCycles&) const = default;
};

/// What a placed transfer leaves on one of its tiles. On one tile the bus
/// intervals of activities of one kind never overlap, and
/// cycles.start <= cycles.end <= memory_end <= the tile's horizon.
struct ExchangeActivity {
  /// Index of the transfer among the phase's pending transfers.
  uint32_t transfer = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  /// The bus interval: the send side (Send, PartnerBusy) or the receive side
  /// (Receive) of the tile is occupied during it.
  ActivityCycles cycles;
  /// The cycle at which the activity's memory access ends.
  uint32_t memory_end = 0;
  /// The first source address (Send, PartnerBusy) or the destination address (Receive).
  uint32_t address = 0;
  /// The transfer's word count.
  uint32_t words = 0;
  /// The transfer's number of destinations.
  uint16_t destinations = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  bool operator==(const ExchangeActivity&) const = default;
};

}  // namespace vexa
