#pragma once
// What the timeline page of one scheduled phase shows: the header numbers,
// one row per tile that has activity, and per transfer its placement and
// whether it lies on the critical path of the best schedule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result/exchange_activity.h"
#include "snapshot/snapshot.h"
#include "timeline/timeline_schedule.h"

namespace vexa {

/// One tile's row: the tile and its activities in placement order.
struct TimelineRow {
  uint16_t tile = 0;
  /// Physical id of the tile on the fabric.
  uint16_t physical = 0;
  /// Cycle of the tile's last exchange event.
  uint32_t horizon = 0;
  std::vector<ExchangeActivity> activities;
  bool operator==(const TimelineRow&) const = default;
};

/// One scheduled transfer as the page describes it.
struct TimelineTransfer {
  uint16_t source = 0;
  uint32_t words = 0;
  uint16_t destinations = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  /// First cycle of the send payload; 0 for a transfer without placement.
  uint32_t start = 0;
  /// Cycle at which the transfer is complete on all its tiles.
  uint32_t finish = 0;
  /// On the critical path of the best schedule.
  bool critical = false;
  bool operator==(const TimelineTransfer&) const = default;
};

/// Everything the page of one phase embeds.
struct PhaseTimeline {
  /// The snapshot path as typed and the options the phase was scheduled with.
  std::string snapshot;
  bool select_widths = false;
  bool repeat_aware = true;

  ExchangePhaseId phase = 0;
  uint16_t tile_count = 0;
  /// Transfers and destinations of the problem as scheduled.
  size_t transfer_count = 0;
  size_t destination_count = 0;
  std::string strategy;
  uint64_t neighborhood_improvements = 0;
  /// Words over all tile programs, and the largest tile program.
  size_t row_words = 0;
  size_t maximum_row_words = 0;
  uint32_t horizon = 0;
  uint32_t initial_horizon = 0;
  uint32_t endpoint_lower_bound = 0;
  bool reused = false;
  /// The row fingerprint `vexa-tests` reports for the same run.
  uint64_t row_fingerprint = 0;

  /// Per scheduled transfer, in index order.
  std::vector<TimelineTransfer> transfers;
  /// The critical path, from the transfer that finishes last backwards.
  std::vector<size_t> critical_path;
  /// The tiles with at least one activity, in tile order.
  std::vector<TimelineRow> rows;
  bool operator==(const PhaseTimeline&) const = default;
};

/// The transfers on the critical path, in path order from the transfer that
/// finishes last back to the first one: follows the critical predecessors from
/// the placed transfer with the largest finish (the larger index on a tie)
/// until a transfer without predecessor or placement, or one already listed.
[[nodiscard]] std::vector<size_t> critical_path_transfers(
    const std::vector<std::optional<TransferPlacement>>& placements);

/// The page data of a scheduled phase; the snapshot path and options are the
/// caller's to fill in.
[[nodiscard]] PhaseTimeline phase_timeline(const TimelineSchedule& schedule);

}  // namespace vexa
