/*
 * Stores the cycles of placed transfers in flat arrays and later expands them into activity lists
 * per tile. The constructor fixes where each transfer's receives lie, record() fills one
 * transfer's slots by index, and activities() reads them back in a given order. Tiles, addresses,
 * words and width are not stored, so activities() takes them from the transfers passed in, which
 * must match those given to the constructor.
 */
#include "scheduling/activity_log.h"

#include <algorithm>

#include "support/fatal.h"

namespace vexa {

ActivityLog::ActivityLog(std::span<const PendingTransfer> transfers)
    : sends_(transfers.size()), receive_begin_(transfers.size() + 1, 0) {
  // A running sum of destination counts: counts 2, 0 and 3 give begins 0, 2, 2, 5, so the last
  // entry is the total number of receive slots.
  for (size_t t = 0; t < transfers.size(); ++t)
    receive_begin_[t + 1] = receive_begin_[t] + transfers[t].destinations.size();
  receives_.resize(receive_begin_.back());
}

void ActivityLog::record(size_t index, const PhaseTransferTiming& timing, size_t receives) {
  internal_assert(index < sends_.size(), "logged transfer in range");
  // Keeps the copy below from running into the next transfer's slots. Fewer receives than
  // destinations is allowed; the count kept in sends_ tells activities() where to stop.
  internal_assert(receive_begin_[index] + receives <= receive_begin_[index + 1],
                  "logged receives within the transfer's destinations");
  sends_[index] = SendCycles{timing.sender_payload_start, timing.sender_payload_end,
                             timing.sender_horizon, static_cast<uint32_t>(receives)};
  ReceiveCycles* out = receives_.data() + receive_begin_[index];
  for (size_t i = 0; i < receives; ++i)
    out[i] = ReceiveCycles{timing.pointers[i], timing.payload_ready[i], timing.ends[i]};
}

std::vector<std::vector<ExchangeActivity>> ActivityLog::activities(
    uint16_t tile_count, std::span<const PendingTransfer> transfers,
    std::span<const size_t> order) const {
  // Each tile's list is reserved at its length, then filled in order.
  std::vector<size_t> lengths(tile_count, 0);
  // Counts exactly what the second pass pushes, so the two loops must change together or the
  // reserved lengths no longer fit.
  for (const size_t t : order) {
    const PendingTransfer& transfer = transfers[t];
    ++lengths[transfer.source];
    if (transfer.partner) ++lengths[*transfer.partner];
    for (size_t i = 0; i < sends_[t].receives; ++i) ++lengths[transfer.destinations[i].tile];
  }
  std::vector<std::vector<ExchangeActivity>> out(tile_count);
  for (size_t tile = 0; tile < tile_count; ++tile) out[tile].reserve(lengths[tile]);

  for (const size_t t : order) {
    const PendingTransfer& transfer = transfers[t];
    const SendCycles& send = sends_[t];
    const auto activity = [&](ExchangeActivityKind kind, ActivityCycles cycles, uint32_t memory_end,
                              uint32_t address) {
      return ExchangeActivity{static_cast<uint32_t>(t),
                              kind,
                              cycles,
                              memory_end,
                              address,
                              transfer.words,
                              static_cast<uint16_t>(transfer.destinations.size()),
                              transfer.width};
    };
    // Needs at least one source address; the partner's activity carries the same first address as
    // the send.
    const uint32_t source_address = transfer.source_addresses.front();
    out[transfer.source].push_back(activity(ExchangeActivityKind::Send, {send.start, send.bus_end},
                                            send.memory_end, source_address));
    // The partner is busy until the memory interval ends, while the send's own cycles end with its
    // payload on the bus.
    if (transfer.partner)
      out[*transfer.partner].push_back(activity(ExchangeActivityKind::PartnerBusy,
                                                {send.start, send.memory_end}, send.memory_end,
                                                source_address));
    const ReceiveCycles* receives = receives_.data() + receive_begin_[t];
    for (size_t i = 0; i < send.receives; ++i)
      out[transfer.destinations[i].tile].push_back(
          activity(ExchangeActivityKind::Receive, {receives[i].pointer, receives[i].payload_ready},
                   receives[i].end, transfer.destinations[i].address));
  }
  return out;
}

}  // namespace vexa
