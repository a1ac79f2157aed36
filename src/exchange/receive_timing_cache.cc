#include "exchange/receive_timing_cache.h"

#include <algorithm>
#include <cstring>

#include "support/fatal.h"

namespace vexa {

void ReceiveTimingCache::use(std::span<const InstructionRow> rows) {
  // Rows are arrays of words without padding: the lists are equal exactly
  // when their bytes are, compared at once rather than row by row.
  static_assert(sizeof(InstructionRow) ==
                sizeof(InstructionWord) * std::tuple_size_v<InstructionRow>);
  if (rows.size() == rows_.size() &&
      (rows.empty() || std::memcmp(rows.data(), rows_.data(), rows.size_bytes()) == 0))
    return;
  rows_.assign(rows.begin(), rows.end());
  // An entry knows nothing once its timing and window inputs are dropped;
  // the window it holds is never read without them, so it is left as it is.
  if (entries_.size() > rows.size()) entries_.resize(rows.size());
  for (Entry& entry : entries_) {
    entry.timing.reset();
    entry.inputs.reset();
  }
  entries_.resize(rows.size());
}

void ReceiveTimingCache::compute_timing(size_t i) {
  Entry& entry = entries_[i];
  // Timed where it is kept, not copied there.
  ExchangeResult<ReceiveRowTiming>& timing = entry.timing.emplace();
  if (ExchangeResult<void> timed = time_receive_row(rows_[i], 0, *timing); !timed) {
    timing = std::unexpected(timed.error());
    return;
  }
  entry.latest = latest_receive_cycle(*timing);
}

const ExchangeResult<ScheduledReceiverWindow>& ReceiveTimingCache::window_at_new_inputs(
    size_t i, uint32_t offset, uint32_t items, const std::optional<LastReceive>& last) {
  const ExchangeResult<ReceiveRowTiming>& row = *entries_[i].timing;
  Entry& entry = entries_[i];
  if (entry.inputs && entry.inputs->items == items && entry.inputs->last == last) {
    // A window asked for at a later offset, for the same items on the same
    // tile, is most often the last one moved there.
    if (row && entry.window &&
        move_receive_window(*row, entry.latest, *entry.window, entry.inputs->offset, offset,
                            last)) {
      entry.inputs->offset = offset;
      return entry.window;
    }
  }
  entry.window = row ? placed_receive_window(*row, entry.latest, offset, items, last)
                     : ExchangeResult<ScheduledReceiverWindow>(std::unexpected(row.error()));
  entry.inputs = WindowInputs{offset, items, last};
  return entry.window;
}

}  // namespace vexa
