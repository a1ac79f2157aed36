#include "scheduling/materialized_schedule.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "exchange/transfer_rows.h"
#include "fabric/memory_element.h"
#include "support/checked.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr uint64_t kMinimumBudget = 0x20000000;

// The tile whose readiness decides a transfer's start, and the last transfer
// before it that used that tile on the same side.
struct Bottleneck {
  uint16_t tile = 0;
  std::optional<size_t> critical_predecessor;
};

// One side of a tile that a transfer needs, and the cycle it is free from.
struct ReadySide {
  uint16_t tile = 0;
  uint32_t cycle = 0;
};

// The bottleneck order: the side free latest holds the transfer back more;
// of sides free equally late, the one on the smaller tile. Only the cycle and
// the tile decide, so the order in which the sides are offered does not.
[[nodiscard]] bool holds_back_more(const ReadySide& a, const ReadySide& b) {
  if (a.cycle != b.cycle) return a.cycle > b.cycle;
  return a.tile < b.tile;
}

// The bottleneck among the sides `transfer` needs: the source's and the
// partner's send sides and every destination's receive side. Predecessors
// finishing after all of them make the source the bottleneck.
[[nodiscard]] Bottleneck choose_bottleneck(const PendingTransfer& transfer,
                                           std::span<const TileReady> ready,
                                           std::span<const LastTransfers> last,
                                           uint32_t not_before) {
  ReadySide latest{transfer.source, ready[transfer.source].send};
  const auto offer = [&](ReadySide side) {
    if (holds_back_more(side, latest)) latest = side;
  };
  if (transfer.partner) offer({*transfer.partner, ready[*transfer.partner].send});
  for (const PendingDestination& d : transfer.destinations) offer({d.tile, ready[d.tile].receive});
  const uint16_t tile = not_before > latest.cycle ? transfer.source : latest.tile;
  const bool sending_side = tile == transfer.source || tile == transfer.partner;
  return {tile, sending_side ? last[tile].last_send : last[tile].last_receive};
}

// The checks a transfer's payload passes before it is routed: it has words
// and elements, a paired transfer has whole items, and a loopback destination
// of a multicast reads no element the transfer sends from.
[[nodiscard]] LoweringResult<void> check_payload(const PendingTransfer& transfer) {
  if (transfer.source_elements.empty() || transfer.words == 0)
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  for (const PendingDestination& d : transfer.destinations) {
    if (d.tile != transfer.source) continue;
    const bool refused =
        transfer.destinations.size() == 1 || paired ||
        touches_ranks(transfer.source_elements,
                      memory_element_ranks(d.address, transfer.words).value_or(kNoElementRanks));
    if (refused)
      return invariant_error(
          "multicast loopback requires separate source and destination memory elements");
  }
  if (paired && transfer.words % 2 != 0)
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  return {};
}

// The latest end of an access in `accesses` that overlaps [start, end) and
// touches the same elements as `touches(access)` says, as cycles past
// `start`; 0 for none.
template <class Access, class Touches>
[[nodiscard]] uint32_t overrun(std::span<const Access> accesses, uint32_t start, uint32_t end,
                               Touches touches) {
  uint32_t cycles = 0;
  for (const Access& access : accesses) {
    if (!(access.start < end && start < access.end)) continue;
    if (!touches(access)) continue;
    cycles = std::max(cycles, saturating_sub(access.end, start));
  }
  return cycles;
}

// How much later the transfer timed as `timing` must start so that its send
// does not overlap a receive into one of its source elements, nor any of its
// receives a send from the destination's elements, on the same tile.
[[nodiscard]] uint32_t memory_conflict_delay(
    const PendingTransfer& transfer, const PhaseTransferTiming& timing,
    const TileMemorySchedule& memory, std::span<const MemoryElementRanks> destination_ranks) {
  const std::span<const ExchangeMemoryElement> sources = transfer.source_elements;
  uint32_t delay =
      overrun(memory.receives_reaching_past(transfer.source, timing.sender_payload_start),
              timing.sender_payload_start, timing.sender_horizon,
              [&](const ReceiveAccess& receive) { return touches_ranks(sources, receive.ranks); });
  const size_t entries = std::min(transfer.destinations.size(), timing.pointers.size());
  for (size_t i = 0; i < entries; ++i) {
    const MemoryElementRanks ranks = destination_ranks[i];
    delay = std::max(
        delay,
        overrun(memory.sends_reaching_past(transfer.destinations[i].tile, timing.pointers[i]),
                timing.pointers[i], timing.ends[i],
                [&](const SendAccess& send) { return touches_ranks(send.elements, ranks); }));
  }
  return delay;
}

// Commits the transfer at its memory-safe offset: searches from a floor,
// checks the placement found against opposite-direction accesses into a
// shared element on the same tile, searches again from the later floor past
// them, until the placement found is at its floor, then commits it. `timing`
// receives the committed placement's timing.
[[nodiscard]] LoweringResult<void> commit_at_memory_safe_offset(
    PhaseProgramBuilder& builder, const TransferRequest& request, EncodingValidation validation,
    const PendingTransfer& transfer, const TileMemorySchedule& memory,
    std::span<const MemoryElementRanks> destination_ranks, uint32_t not_before,
    PhaseTransferTiming& timing) {
  uint32_t floor = not_before;
  ExchangeResult<Placement> placement = builder.search(request, floor, validation);
  for (;;) {
    if (!placement) return std::unexpected(placement.error());
    const std::optional<uint32_t> safe = checked_add(
        placement->offset(),
        memory_conflict_delay(transfer, placement->timing(), memory, destination_ranks));
    if (!safe) return std::unexpected(ExchangeLoweringError::overflow());
    if (*safe == floor) break;
    floor = *safe;
    placement = builder.search_again(std::move(*placement), floor);
  }
  timing = placement->timing();
  VEXA_TRY_VOID(builder.commit(std::move(*placement)));
  return {};
}

// Records transfer `index`, committed with `timing`, in the schedule's memory
// accesses, activity log, readiness, last transfers, order and placements;
// returns its finish cycle.
[[nodiscard]] LoweringResult<uint32_t> record_placement(
    MaterializedSchedule& schedule, size_t index, const PendingTransfer& transfer,
    const PhaseTransferTiming& timing, std::span<const MemoryElementRanks> destination_ranks,
    const Bottleneck& bottleneck, std::vector<LastTransfers>& last_transfers) {
  if (index > std::numeric_limits<uint32_t>::max())
    return std::unexpected(ExchangeLoweringError::overflow());
  const uint16_t source = transfer.source;
  const std::vector<PendingDestination>& destinations = transfer.destinations;
  const size_t entries = std::min(destinations.size(), timing.pointers.size());
  uint32_t finish = timing.sender_payload_end;
  for (size_t i = 0; i < entries; ++i) finish = std::max(finish, timing.payload_ready[i]);

  const uint32_t send_start = timing.sender_payload_start;
  const uint32_t send_bus_end = timing.sender_payload_end;
  const uint32_t send_memory_end = timing.sender_horizon;
  SendAccess send{{}, send_start, send_memory_end};
  send.elements.assign(transfer.source_elements.begin(), transfer.source_elements.end());
  schedule.memory.add_send(source, std::move(send));
  for (size_t i = 0; i < entries; ++i)
    schedule.memory.add_receive(
        destinations[i].tile,
        ReceiveAccess{destination_ranks[i], timing.pointers[i], timing.ends[i]});

  schedule.activity_log.record(index, timing, entries);

  schedule.tile_ready[source].send = send_bus_end;
  if (transfer.partner) {
    schedule.tile_ready[*transfer.partner].send = send_memory_end;
    last_transfers[*transfer.partner].last_send = index;
  }
  for (size_t i = 0; i < entries; ++i)
    schedule.tile_ready[destinations[i].tile].receive = timing.payload_ready[i];
  last_transfers[source].last_send = index;
  for (size_t i = 0; i < entries; ++i) last_transfers[destinations[i].tile].last_receive = index;

  schedule.order.push_back(index);
  schedule.placements[index] =
      TransferPlacement{bottleneck.critical_predecessor, send_start, finish, bottleneck.tile};
  return finish;
}

// Places transfer `index` with `rows` at its earliest memory-safe offset not
// before `not_before` and records it; the receive lists are those `append`
// left in the schedule's scratch.
[[nodiscard]] LoweringResult<uint32_t> place_transfer(MaterializedSchedule& schedule, size_t index,
                                                      const PendingTransfer& transfer,
                                                      const TableRows& rows, uint32_t not_before,
                                                      EncodingValidation validation,
                                                      const Bottleneck& bottleneck,
                                                      std::vector<LastTransfers>& last_transfers) {
  const std::span<const uint16_t> busy_tiles =
      rows.partner ? std::span<const uint16_t>(&*rows.partner, 1) : std::span<const uint16_t>();
  const TransferRequest request{.sender = transfer.source,
                                .busy_tiles = busy_tiles,
                                .receivers = schedule.scratch.receivers,
                                .rows = rows.rows,
                                .items = transfer_items(transfer)};
  const std::span<const MemoryElementRanks> destination_ranks = schedule.scratch.destination_ranks;
  PhaseTransferTiming& committed = schedule.scratch.timing;
  // Spelled out here and in `append`: on the placement path the macro costs
  // instructions (some 15,000 and 22,000 a phase of 4,500 transfers).
  if (const LoweringResult<void> placed =
          commit_at_memory_safe_offset(schedule.builder, request, validation, transfer,
                                       schedule.memory, destination_ranks, not_before, committed);
      !placed)
    return std::unexpected(placed.error());
  return record_placement(schedule, index, transfer, committed, destination_ranks, bottleneck,
                          last_transfers);
}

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
      memory(tile_count, transfers),
      activity_log(transfers),
      placements(transfers.size()) {
  order.reserve(transfers.size());
  for (uint16_t tile = 0; tile < tile_count; ++tile)
    if (const size_t receives = memory.receive_room(tile); receives > 0)
      builder.reserve_receives(tile, receives);
}

std::vector<std::vector<ExchangeActivity>> MaterializedSchedule::activities(
    std::span<const PendingTransfer> transfers) const {
  return activity_log.activities(static_cast<uint16_t>(tile_ready.size()), transfers, order);
}

void MaterializedSchedule::complete() {
  horizon = builder.horizon();
  memory.release();
  scratch = PlacementScratch{};
}

LoweringResult<uint32_t> MaterializedSchedule::append(const PhaseInputs& phase, size_t index,
                                                      uint32_t not_before,
                                                      EncodingValidation validation,
                                                      std::vector<LastTransfers>& last_transfers) {
  internal_assert(index < phase.problem.transfers.size(), "transfer index in range");
  const PendingTransfer& transfer = phase.problem.transfers[index];
  const Bottleneck bottleneck = choose_bottleneck(transfer, tile_ready, last_transfers, not_before);
  if (LoweringResult<void> checked = check_payload(transfer); !checked)
    return std::unexpected(checked.error());

  std::vector<uint16_t>& receivers = scratch.receivers;
  std::vector<uint32_t>& destination_addresses = scratch.destination_addresses;
  std::vector<MemoryElementRanks>& destination_ranks = scratch.destination_ranks;
  receivers.clear();
  destination_addresses.clear();
  destination_ranks.clear();
  for (const PendingDestination& d : transfer.destinations) {
    receivers.push_back(d.tile);
    destination_addresses.push_back(d.address);
    destination_ranks.push_back(
        memory_element_ranks(d.address, transfer.words).value_or(kNoElementRanks));
  }

  if (const std::optional<TableRows> held = phase.rows ? phase.rows->find(index) : std::nullopt)
    return place_transfer(*this, index, transfer, *held, not_before, validation, bottleneck,
                          last_transfers);
  // Not routed ahead: routed for this placement alone.
  const ExchangeResult<RoutedTransferRows> routed =
      route_transfer(phase.topology, transfer_route(transfer, phase.receive), transfer, receivers,
                     destination_addresses);
  if (!routed) return std::unexpected(routed.error());
  return place_transfer(*this, index, transfer, {routed->rows.view(), routed->partner}, not_before,
                        validation, bottleneck, last_transfers);
}

}  // namespace vexa
