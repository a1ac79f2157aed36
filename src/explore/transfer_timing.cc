/*
 * Recovers the offset-relative cycles of each transfer from a schedule that has already placed it.
 * One pass indexes the tiles' activities by transfer; then each send is matched to a sender row on
 * its source tile, and timing that row from cycle 0 shows how far the payload lies behind the
 * offset. Subtracting the offset from the receive activities gives the receiver timings. The first
 * missing or disagreeing piece ends the call with an error, so a caller gets timings for the whole
 * span or none.
 */
#include "explore/transfer_timing.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "exchange/row_timing.h"
#include "support/try.h"

namespace vexa {
namespace {

// Per transfer, its send and its receives (tile, activity), in one pass over every tile.
struct ActivityIndex {
  std::vector<const ExchangeActivity*> sends;
  std::vector<std::vector<std::pair<uint16_t, const ExchangeActivity*>>> receives;
};

ActivityIndex index_activities(const std::vector<std::vector<ExchangeActivity>>& activities,
                               size_t transfers) {
  ActivityIndex index{
      std::vector<const ExchangeActivity*>(transfers, nullptr),
      std::vector<std::vector<std::pair<uint16_t, const ExchangeActivity*>>>(transfers)};
  for (size_t tile = 0; tile < activities.size(); ++tile) {
    for (const ExchangeActivity& a : activities[tile]) {
      // Activities numbered past the span are skipped, which keeps the indexing below in bounds.
      if (a.transfer >= transfers) continue;
      // One slot per transfer: a later send of the same transfer would replace the earlier one.
      if (a.kind == ExchangeActivityKind::Send) index.sends[a.transfer] = &a;
      if (a.kind == ExchangeActivityKind::Receive)
        index.receives[a.transfer].emplace_back(static_cast<uint16_t>(tile), &a);
    }
  }
  return index;
}

const ExchangeActivity* receive_on(const ActivityIndex& index, size_t transfer, uint16_t tile) {
  for (const auto& [at, activity] : index.receives[transfer])
    if (at == tile) return activity;
  return nullptr;
}

}  // namespace

LoweringResult<std::vector<TransferTiming>> transfer_timings(
    const MaterializedSchedule& schedule, std::span<const PendingTransfer> transfers) {
  std::vector<TransferTiming> timings(transfers.size());
  const std::vector<TileProgramSchedule>& tiles = schedule.builder.tiles();
  // The index points into these lists: they live as long as it does.
  const std::vector<std::vector<ExchangeActivity>> activities = schedule.activities(transfers);
  const ActivityIndex index = index_activities(activities, transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    auto missing = [&](const char* what) {
      return invariant_error(fmt::format("transfer {} has no {} in the schedule", i, what));
    };
    if (t.source >= tiles.size()) return missing("source tile");
    const ExchangeActivity* send = index.sends[i];
    if (send == nullptr) return missing("send");
    // Payloads on one tile never overlap, so the payload start names the row.
    const std::vector<ScheduledSenderRow>& rows = tiles[t.source].sender_rows;
    const auto row = std::ranges::find_if(
        rows, [&](const ScheduledSenderRow& r) { return r.offset == send->cycles.start; });
    if (row == rows.end()) return missing("sender row");
    VEXA_TRY(const SenderRowTiming& relative, sender_row_timing(row->row, 0));
    if (send->cycles.start < relative.payload_start) return missing("offset");
    // If the payload starts at cycle 40 and the row alone puts it at 3, the offset is 37; a
    // receive over cycles 45 to 61 then becomes pointer 8 and ready 24. The check above keeps the
    // subtraction from wrapping.
    const uint32_t offset = send->cycles.start - relative.payload_start;
    // The offset came from the payload start alone, so the payload end and the memory end must
    // agree with the row on their own.
    if (send->cycles.end - offset != relative.payload_end ||
        send->memory_end - offset != relative.horizon)
      return invariant_error(fmt::format("transfer {} sender row timing differs", i));

    TransferTiming& timing = timings[i];
    timing.send_start = relative.payload_start;
    timing.send_end = relative.payload_end;
    timing.send_horizon = relative.horizon;
    // Both maxima start from the sender, so they hold even without destinations; the loop only
    // raises them.
    timing.finish = timing.send_end;
    timing.horizon = timing.send_horizon;
    for (const PendingDestination& d : t.destinations) {
      const ExchangeActivity* receive = receive_on(index, i, d.tile);
      if (receive == nullptr || receive->cycles.start < offset) return missing("receive");
      const ReceiverTiming r{d.tile, receive->cycles.start - offset, receive->cycles.end - offset,
                             receive->memory_end - offset};
      timing.receivers.push_back(r);
      timing.finish = std::max(timing.finish, r.ready);
      timing.horizon = std::max(timing.horizon, r.end);
    }
  }
  return timings;
}

}  // namespace vexa
