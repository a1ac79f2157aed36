/*
 * Models which transfers compete for send channels, receive channels and memory elements. Each
 * resource collects the intervals, counted from a transfer's own offset, in which transfers hold
 * it, and `use_delay` turns two such intervals into the offset gap they demand. Dependency lists
 * and a lower bound on endpoint work are stored alongside. `timings` must have an entry for each
 * transfer, at the same index.
 */
#include "explore/bound_model.h"

#include <map>
#include <utility>

#include "fabric/memory_element.h"
#include "scheduling/lower_bound.h"

namespace vexa {
namespace {

// Adds a use unless the transfer already uses the resource: two uses by one
// transfer need not be disjoint, so only the first is kept.
void add_use(Resource& resource, const ResourceUse& use) {
  for (const ResourceUse& u : resource.uses)
    if (u.transfer == use.transfer) return;
  resource.uses.push_back(use);
}

// Idle tiles are allowed: 0 to 1 with 1 to 2 passes, but adding 3 to 1 fails because tile 1
// receives twice. Tile numbers index the counters, so they must be below `tile_count`.
bool is_permutation(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<uint8_t> sends(tile_count, 0), receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    if (t.partner || t.destinations.size() != 1) return false;
    if (sends[t.source]++ != 0 || receives[t.destinations[0].tile]++ != 0) return false;
  }
  return true;
}

}  // namespace

// Least amount by which b's offset must exceed a's when a goes first. If a ends at 50 and b starts
// at 20, the result is 30; a negative result lets b's offset be the smaller one. Widening before
// the subtraction keeps it from wrapping.
int64_t use_delay(ResourceKind kind, const ResourceUse& a, const ResourceUse& b) {
  // The longer hold applies only between a read and a write of one memory element; uses with equal
  // roles, and channels, are separated by `end`.
  const uint32_t a_end =
      kind == ResourceKind::MemoryElement && a.role != b.role ? a.hold_end : a.end;
  return int64_t{a_end} - int64_t{b.start};
}

BoundModel bound_model(const SchedulingProblem& problem, std::span<const PendingTransfer> transfers,
                       std::vector<TransferTiming> timings) {
  BoundModel model;
  const auto widened = [](const std::vector<DependencyList>& lists) {
    std::vector<std::vector<size_t>> out(lists.size());
    for (size_t t = 0; t < lists.size(); ++t) out[t].assign(lists[t].begin(), lists[t].end());
    return out;
  };
  model.predecessors = widened(problem.predecessors);
  model.successors = widened(problem.successors);
  model.endpoint = endpoint_work_lower_bound(transfers, problem.tile_count);
  model.permutation = is_permutation(transfers, problem.tile_count);

  const uint16_t tiles = problem.tile_count;
  std::vector<Resource> send(tiles), receive(tiles);
  for (uint16_t tile = 0; tile < tiles; ++tile) {
    send[tile] = {ResourceKind::SendChannel, tile, {}};
    receive[tile] = {ResourceKind::ReceiveChannel, tile, {}};
  }
  // Ordered, so that the resources come out in one fixed order.
  std::map<std::pair<uint16_t, ExchangeMemoryElement>, Resource> elements;
  // Map nodes stay put, so the returned reference survives later insertions.
  auto element = [&](uint16_t tile, ExchangeMemoryElement e) -> Resource& {
    auto [it, inserted] = elements.try_emplace({tile, e});
    if (inserted) it->second = {ResourceKind::MemoryElement, tile, {}};
    return it->second;
  };

  for (size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    const TransferTiming& timing = timings[i];
    model.sources.push_back(t.source);
    const ResourceUse payload{i, UseRole::Send, timing.send_start, timing.send_end,
                              timing.send_end};
    add_use(send[t.source], payload);
    // The partner is held from the offset to the transfer's horizon: no send
    // from it and no other transfer paired through it overlaps that hold.
    if (t.partner) add_use(send[*t.partner], {i, UseRole::Send, 0, timing.horizon, timing.horizon});
    // Added before the writes below, so when a transfer reads and writes the same element,
    // `add_use` keeps the read.
    const ResourceUse read{i, UseRole::Send, timing.send_start, timing.send_end,
                           timing.send_horizon};
    for (const ExchangeMemoryElement& e : t.source_elements) add_use(element(t.source, e), read);
    for (size_t k = 0; k < t.destinations.size() && k < timing.receivers.size(); ++k) {
      const PendingDestination& d = t.destinations[k];
      const ReceiverTiming& r = timing.receivers[k];
      const ResourceUse write{i, UseRole::Receive, r.pointer, r.ready, r.end};
      // The channel is free again at `ready`, while the element stays held against reads until
      // `end`.
      add_use(receive[d.tile], {i, UseRole::Receive, r.pointer, r.ready, r.ready});
      for (const ExchangeMemoryElement& e : memory_elements(d.address, t.words))
        add_use(element(d.tile, e), write);
    }
  }

  for (Resource& r : send)
    if (!r.uses.empty()) model.resources.push_back(std::move(r));
  for (Resource& r : receive)
    if (!r.uses.empty()) model.resources.push_back(std::move(r));
  // An element used by a single transfer orders nothing and is dropped; channels are kept even
  // with one use.
  for (auto& [key, r] : elements)
    if (r.uses.size() >= 2) model.resources.push_back(std::move(r));
  // Moved last because the loop above reads the timings by reference.
  model.timings = std::move(timings);
  return model;
}

}  // namespace vexa
