#include "scheduling/materialized_schedule.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "exchange/row_operations.h"
#include "fabric/memory_element.h"
#include "support/checked.h"
#include "support/fatal.h"

namespace vexa {
namespace {

constexpr uint64_t kMinimumBudget = 0x20000000;

// True when two ascending element lists have an element in common.
bool share_element(std::span<const ExchangeMemoryElement> a,
                   std::span<const ExchangeMemoryElement> b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

// The transfer's send and receive memory intervals at one offset.
struct PlacementTiming {
  uint32_t send_start = 0;
  uint32_t send_bus_end = 0;
  uint32_t send_memory_end = 0;
  size_t receivers = 0;  // destinations that have timing entries
};

}  // namespace

uint64_t validation_budget(uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<uint64_t> out(tile_count, 0), in(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++out[t.source];
    for (const PendingDestination& d : t.destinations) ++in[d.tile];
  }
  uint64_t sum = 0;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const uint64_t a = saturating_add(out[tile], in[tile]);
    const uint64_t b = saturating_add(saturating_add(out[tile], saturating_mul(3, in[tile])), 1);
    sum = saturating_add(sum, saturating_mul(a, b));
  }
  return std::max(saturating_mul(sum, 4), kMinimumBudget);
}

MaterializedSchedule::MaterializedSchedule(uint16_t tile_count,
                                           std::span<const PendingTransfer> transfers)
    : builder(tile_count,
              std::make_shared<ValidationBudget>(validation_budget(tile_count, transfers))),
      tile_ready(tile_count),
      memory(tile_count),
      activities(tile_count),
      placements(transfers.size()) {
  order.reserve(transfers.size());
}

LoweringResult<uint32_t> MaterializedSchedule::append(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    size_t index, uint32_t not_before, bool incremental,
    std::vector<LastTransfers>& last_transfers) {
  internal_assert(index < transfers.size(), "transfer index in range");
  const PendingTransfer& t = transfers[index];
  const uint16_t s = t.source;
  const uint32_t w = t.words;
  const uint32_t a0 = t.source_addresses.front();

  // The tile whose readiness decides the start: the latest of the sides the
  // transfer needs, the smaller tile on equal cycles, the later entry on equal keys.
  uint16_t bottleneck = s;
  uint32_t latest = tile_ready[s].send;
  auto consider = [&](uint16_t tile, uint32_t cycle) {
    if (cycle > latest || (cycle == latest && tile <= bottleneck)) {
      latest = cycle;
      bottleneck = tile;
    }
  };
  if (t.partner) consider(*t.partner, tile_ready[*t.partner].send);
  for (const PendingDestination& d : t.destinations) consider(d.tile, tile_ready[d.tile].receive);
  if (not_before > latest) bottleneck = s;
  const bool sending_side = bottleneck == s || (t.partner && bottleneck == *t.partner);
  const std::optional<size_t> critical = sending_side ? last_transfers[bottleneck].last_send
                                                      : last_transfers[bottleneck].last_receive;

  if (t.source_elements.empty() || w == 0)
    return std::unexpected(ExchangeLoweringError::unaligned_payload());

  const bool paired = t.width == ExchangeItemWidth::Paired64;
  for (const PendingDestination& d : t.destinations) {
    if (d.tile != s) continue;
    bool refused = t.destinations.size() == 1 || paired;
    if (!refused) {
      const std::vector<ExchangeMemoryElement> elements = memory_elements(d.address, w);
      refused = share_element(elements, t.source_elements);
    }
    if (refused)
      return invariant_error(
          "multicast loopback requires separate source and destination memory elements");
  }

  if (paired && w % 2 != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  const uint32_t items = paired ? w / 2 : w;

  std::vector<uint16_t> receivers;
  receivers.reserve(t.destinations.size());
  for (const PendingDestination& d : t.destinations) receivers.push_back(d.tile);

  TransferRows rows;
  std::vector<uint16_t> partners;
  bool point_to_point = false;
  if (paired) {
    const ExchangeResult<uint16_t> p = topology.paired_logical(s);
    if (!p) return std::unexpected(p.error());
    ExchangeResult<MulticastExchange> m = topology.paired_multicast(s, receivers, items);
    if (!m) return std::unexpected(m.error());
    rows.sender_row = m->sender_row;
    rows.receiver_rows = std::move(m->receiver_rows);
    partners.push_back(*p);
  } else if (t.destinations.size() == 1 && incoming_counts[t.destinations[0].tile] == 1 &&
             incoming_bases[t.destinations[0].tile] == t.destinations[0].address) {
    point_to_point = true;
    const ExchangeResult<PointToPointExchange> e =
        topology.point_to_point(s, t.destinations[0].tile, items);
    if (!e) return std::unexpected(e.error());
    if (s >= topology.physical_tiles().size())
      return std::unexpected(ExchangeError::tile(s));
    const ExchangeResult<InstructionRow> receiver =
        finalize_point_receiver(e->receiver, topology.physical_tiles()[s]);
    if (!receiver) return std::unexpected(receiver.error());
    rows.sender_row = e->sender_row;
    rows.receiver_rows.push_back(*receiver);
  } else {
    ExchangeResult<MulticastExchange> m = topology.multicast(s, receivers, items, 0);
    if (!m) return std::unexpected(m.error());
    rows.sender_row = m->sender_row;
    rows.receiver_rows = std::move(m->receiver_rows);
  }

  if (ExchangeResult<void> patched = patch_sender_address(rows.sender_row, a0); !patched)
    return std::unexpected(patched.error());

  if (!point_to_point) {
    for (size_t i = 0; i < t.destinations.size() && i < rows.receiver_rows.size(); ++i) {
      ExchangeResult<void> patched =
          patch_destination_address(rows.receiver_rows[i], t.destinations[i].address);
      if (!patched) return std::unexpected(patched.error());
    }
  }

  // The memory-safe offset: ask the builder for its earliest offset, push it
  // past any opposite-direction access into a shared element on the same tile,
  // and repeat until the builder's answer for the floor is the floor itself.
  std::vector<std::vector<ExchangeMemoryElement>> destination_elements(t.destinations.size());
  for (size_t i = 0; i < t.destinations.size(); ++i)
    destination_elements[i] = memory_elements(t.destinations[i].address, w);
  const TransferRequest request{
      .sender = s, .busy_tiles = partners, .receivers = receivers, .rows = rows, .items = items};
  uint32_t floor = not_before;
  for (;;) {
    const ExchangeResult<uint32_t> off =
        incremental ? builder.earliest_transfer_offset(request, floor)
                    : builder.earliest_transfer_offset_deferred(request, floor);
    if (!off) return std::unexpected(off.error());
    const ExchangeResult<PhaseTransferTiming> timing = builder.transfer_timing_at(request, *off);
    if (!timing) return std::unexpected(timing.error());

    bool conflict = false;
    uint32_t delay = 0;
    const uint32_t send_start = timing->sender_payload_start;
    const uint32_t send_memory_end = timing->sender_horizon;
    uint32_t latest_end = 0;
    bool send_conflict = false;
    for (const MemoryAccess& m : memory[s].receives) {
      if (!(m.start < send_memory_end && send_start < m.end)) continue;
      if (!share_element(m.elements, t.source_elements)) continue;
      send_conflict = true;
      latest_end = std::max(latest_end, m.end);
    }
    if (send_conflict) {
      conflict = true;
      delay = saturating_sub(latest_end, send_start);
    }
    const size_t entries = std::min(t.destinations.size(), timing->pointers.size());
    for (size_t i = 0; i < entries; ++i) {
      const uint32_t receive_start = timing->pointers[i];
      const uint32_t receive_memory_end = timing->ends[i];
      for (const MemoryAccess& m : memory[t.destinations[i].tile].sends) {
        if (!(m.start < receive_memory_end && receive_start < m.end)) continue;
        if (!share_element(m.elements, destination_elements[i])) continue;
        conflict = true;
        delay = std::max(delay, saturating_sub(m.end, receive_start));
      }
    }
    uint32_t candidate = *off;
    if (conflict) {
      const std::optional<uint32_t> delayed = checked_add(*off, delay);
      if (!delayed) return std::unexpected(ExchangeLoweringError::overflow());
      candidate = *delayed;
    }
    candidate = std::max(candidate, *off);
    if (candidate == floor) break;
    floor = candidate;
  }

  const ExchangeResult<PhaseTransferTiming> committed = builder.append_transfer_at(request, floor);
  if (!committed) return std::unexpected(committed.error());
  const PhaseTransferTiming& timing = *committed;
  const size_t entries = std::min(t.destinations.size(), timing.pointers.size());
  uint32_t finish = timing.sender_payload_end;
  for (size_t i = 0; i < entries; ++i) finish = std::max(finish, timing.payload_ready[i]);

  const uint32_t send_start = timing.sender_payload_start;
  const uint32_t send_bus_end = timing.sender_payload_end;
  const uint32_t send_memory_end = timing.sender_horizon;
  memory[s].sends.push_back(MemoryAccess{t.source_elements, send_start, send_memory_end});
  for (size_t i = 0; i < entries; ++i)
    memory[t.destinations[i].tile].receives.push_back(
        MemoryAccess{std::move(destination_elements[i]), timing.pointers[i], timing.ends[i]});

  if (index > std::numeric_limits<uint32_t>::max())
    return std::unexpected(ExchangeLoweringError::overflow());
  const uint32_t transfer = static_cast<uint32_t>(index);
  const uint16_t destinations = static_cast<uint16_t>(t.destinations.size());
  activities[s].push_back(ExchangeActivity{transfer, ExchangeActivityKind::Send,
                                           {send_start, send_bus_end}, send_memory_end, a0, w,
                                           destinations, t.width});
  if (t.partner)
    activities[*t.partner].push_back(ExchangeActivity{transfer, ExchangeActivityKind::PartnerBusy,
                                                      {send_start, send_memory_end},
                                                      send_memory_end, a0, w, destinations,
                                                      t.width});
  for (size_t i = 0; i < entries; ++i)
    activities[t.destinations[i].tile].push_back(
        ExchangeActivity{transfer, ExchangeActivityKind::Receive,
                         {timing.pointers[i], timing.payload_ready[i]}, timing.ends[i],
                         t.destinations[i].address, w, destinations, t.width});

  tile_ready[s].send = send_bus_end;
  if (t.partner) {
    tile_ready[*t.partner].send = send_memory_end;
    last_transfers[*t.partner].last_send = index;
  }
  for (size_t i = 0; i < entries; ++i)
    tile_ready[t.destinations[i].tile].receive = timing.payload_ready[i];
  last_transfers[s].last_send = index;
  for (size_t i = 0; i < entries; ++i) last_transfers[t.destinations[i].tile].last_receive = index;

  order.push_back(index);
  placements[index] = TransferPlacement{critical, send_start, finish, bottleneck};
  return finish;
}

}  // namespace vexa
