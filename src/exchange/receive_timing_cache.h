#pragma once
// The receive timings of the transfer being placed. One placement asks for
// the timing of each receive row, and for its window at the offset found, in
// the search, the timing, the preparation and the commit; both are pure
// functions of their inputs, so they are computed once and looked up after.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/last_receive.h"
#include "exchange/row_timing.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"
#include "support/fatal.h"

namespace vexa {

/// Per receive row of one transfer: its timing, and its last window with the
/// inputs it was computed from.
class ReceiveTimingCache {
 public:
  /// Makes the cache describe `rows`: kept when it holds exactly these rows
  /// already, emptied otherwise (the storage is reused either way).
  void use(std::span<const InstructionRow> rows);

  /// `receive_row_timing(rows[i], 0)` of the rows last given to `use`.
  /// Asked for many times per placement, so a known one is answered here.
  [[nodiscard]] const ExchangeResult<ReceiveRowTiming>& timing(size_t i) {
    internal_assert(i < entries_.size(), "receive timing of a row in use");
    Entry& entry = entries_[i];
    if (!entry.timing) compute_timing(i);
    return *entry.timing;
  }

  /// `scheduled_receive_window(timing(i), offset, items, last)`; an error of
  /// the timing is returned as it is.
  [[nodiscard]] const ExchangeResult<ScheduledReceiverWindow>& window(
      size_t i, uint32_t offset, uint32_t items, const std::optional<LastReceive>& last) {
    static_cast<void>(timing(i));
    const Entry& entry = entries_[i];
    // Asked for again at the offset it was computed for: answered here.
    if (entry.inputs && entry.inputs->offset == offset && entry.inputs->items == items &&
        entry.inputs->last == last)
      return entry.window;
    return window_at_new_inputs(i, offset, items, last);
  }

 private:
  /// Computes the timing of row `i` and its latest cycle into its entry.
  void compute_timing(size_t i);

  /// `window` for inputs other than those of the window row `i` holds.
  [[nodiscard]] const ExchangeResult<ScheduledReceiverWindow>& window_at_new_inputs(
      size_t i, uint32_t offset, uint32_t items, const std::optional<LastReceive>& last);

  /// What one row's window was computed from.
  struct WindowInputs {
    uint32_t offset = 0;
    uint32_t items = 0;
    std::optional<LastReceive> last;
    bool operator==(const WindowInputs&) const = default;
  };
  /// What is known of one row.
  struct Entry {
    std::optional<ExchangeResult<ReceiveRowTiming>> timing;
    /// The timing's `latest_receive_cycle`, once it is computed.
    uint32_t latest = 0;
    std::optional<WindowInputs> inputs;
    ExchangeResult<ScheduledReceiverWindow> window;
  };

  std::vector<InstructionRow> rows_;
  std::vector<Entry> entries_;
};

}  // namespace vexa
