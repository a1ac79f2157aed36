#pragma once
// The result of scheduling one phase: every tile's program and activities.

#include <cstdint>
#include <vector>

#include "result/exchange_activity.h"
#include "result/exchange_row_patch.h"

namespace vexa {

/// One scheduled phase. Every per-tile vector has one entry per logical tile.
struct PhysicalExchangePhase {
  /// The phase identifier of the problem.
  uint32_t phase = 0;
  /// Per tile: true when the tile has an exchange program.
  std::vector<bool> active;
  /// Per tile: the encoded program; the lone Return word 0x43A00000 without one.
  std::vector<std::vector<uint32_t>> programs;
  /// Per tile: the receive base address.
  std::vector<uint32_t> incoming_bases;
  /// Per tile: the cycle of the tile's last exchange event.
  std::vector<uint32_t> tile_horizons;
  /// Per tile: the activities in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  /// Per tile: always empty in this system.
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  /// The largest tile horizon.
  uint32_t horizon = 0;
  /// The greedy schedule's horizon, before the improvement search.
  uint32_t initial_horizon = 0;
  /// The endpoint work lower bound of the phase.
  uint32_t endpoint_lower_bound = 0;
  /// Accepted critical-neighbourhood improvements.
  uint64_t neighborhood_improvements = 0;
  /// True when the schedule was replayed from the recipe cache.
  bool reused = false;
  bool operator==(const PhysicalExchangePhase&) const = default;
};

}  // namespace vexa
