#pragma once
// Exact cycle timing of instruction rows: the payload interval of a sender
// row, the receive events of a receive row, and a receive row's window once it
// is placed at an offset on a tile that may still hold its previous receive.

#include <cstdint>
#include <optional>
#include <vector>

#include "exchange/last_receive.h"
#include "exchange/receive_event.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"
#include "support/fixed_vector.h"

namespace vexa {

/// The events of one receive row: its nine words hold at most eight controls.
using RowReceiveEvents = FixedVector<ReceiveEvent, 8>;

/// Timing of a sender row, relative to the start cycle given.
struct SenderRowTiming {
  /// Cycle at which the first Explicit or Offset send starts.
  uint32_t payload_start = 0;
  /// Cycle at which the last Explicit or Offset send ends.
  uint32_t payload_end = 0;
  /// Cycle of the row's Return.
  uint32_t horizon = 0;
  bool operator==(const SenderRowTiming&) const = default;
};

/// Timing of a receive row, relative to the start cycle given.
struct ReceiveRowTiming {
  /// Every PIC and XPIC control of the row, in row order.
  RowReceiveEvents events;
  std::optional<uint32_t> teardown;
  std::optional<uint32_t> source;
  std::optional<uint32_t> format_start;
  std::optional<uint32_t> format_end;
  std::optional<uint32_t> pointer;
  /// Byte address the pointer control sets.
  std::optional<uint32_t> pointer_address;
  /// Cycle of the row's Return.
  uint32_t horizon = 0;
  /// The row receives 64-bit items (it brackets its pointer with a format).
  bool paired = false;
  bool operator==(const ReceiveRowTiming&) const = default;
};

/// A receive row placed at an offset on its tile (absolute cycles).
struct ScheduledReceiverWindow {
  /// The events the tile still needs, sorted by time.
  RowReceiveEvents events;
  std::optional<uint32_t> pointer_address;
  /// The source control, or the paired format start when there is no source.
  uint32_t source = 0;
  /// source + item count.
  uint32_t source_ready = 0;
  /// The pointer control.
  uint32_t pointer = 0;
  /// pointer + item count.
  uint32_t payload_ready = 0;
  /// The window's last cycle.
  uint32_t end = 0;
  /// The format start was dropped: it continues the tile's previous paired receive.
  bool format_merged = false;
  bool operator==(const ScheduledReceiverWindow&) const = default;
};

/// Payload interval and horizon of a sender row run from `start`.
[[nodiscard]] ExchangeResult<SenderRowTiming> sender_row_timing(const InstructionRow& row,
                                                                uint32_t start);

/// `sender_row_timing(row, start)` of a row whose timing from 0 is `base`:
/// every cycle moved by `start`, and refused when its Return would pass the
/// last cycle, as the walk over the row refuses it.
[[nodiscard]] ExchangeResult<SenderRowTiming> sender_row_timing_from_base(
    const SenderRowTiming& base, uint32_t start);

/// Receive events of a receive row run from `start`, with the checks that the
/// row is one well-formed ordinary or paired receive.
[[nodiscard]] ExchangeResult<ReceiveRowTiming> receive_row_timing(const InstructionRow& row,
                                                                  uint32_t start);

/// `receive_row_timing(row, start)` written into `timing`, which must be
/// empty (as default-constructed): for a caller that keeps the timing in
/// place. On failure `timing` is unspecified.
[[nodiscard]] ExchangeResult<void> time_receive_row(const InstructionRow& row, uint32_t start,
                                                    ReceiveRowTiming& timing);

/// `timing` with `offset` added to every event time, every present time and
/// the horizon.
[[nodiscard]] ExchangeResult<ReceiveRowTiming> receive_row_timing_from_base(
    const ReceiveRowTiming& timing, uint32_t offset);

/// The window of a receive row placed at `offset` for `items` items on a tile
/// whose previous receive (if any) is `last`.
[[nodiscard]] ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t items,
    const std::optional<LastReceive>& last);

/// The latest cycle a row timed as `timing` holds: its horizon, its events
/// and the controls it notes. Placing the row at an offset moves them all,
/// so none passes 32 bits exactly when this one does not.
[[nodiscard]] uint32_t latest_receive_cycle(const ReceiveRowTiming& timing);

/// `scheduled_receive_window(timing, offset, items, last)` for a row whose
/// `latest_receive_cycle` is `latest`, known already.
[[nodiscard]] ExchangeResult<ScheduledReceiverWindow> placed_receive_window(
    const ReceiveRowTiming& timing, uint32_t latest, uint32_t offset, uint32_t items,
    const std::optional<LastReceive>& last);

/// Makes `window`, which `scheduled_receive_window(timing, from, items,
/// last)` gave, the window that call gives at `to` > `from`, by moving it in
/// place; `latest` is the row's `latest_receive_cycle`. False, and `window`
/// unchanged, where a move would not give it (a time would pass 32 bits, or
/// the format start would be merged at one offset and not at the other): it
/// must then be computed.
[[nodiscard]] bool move_receive_window(const ReceiveRowTiming& timing, uint32_t latest,
                                       ScheduledReceiverWindow& window, uint32_t from, uint32_t to,
                                       const std::optional<LastReceive>& last);

}  // namespace vexa
