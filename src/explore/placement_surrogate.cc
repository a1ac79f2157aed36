/*
 * Replaces the full schedule builder with a model of intervals, in which a transfer is a set of
 * busy times relative to one offset. The model is built once from the problem and its timings; a
 * schedule then places transfers one by one, asking for the earliest offset at or after a floor
 * and recording the intervals there. Channel intervals may not overlap at all, while memory
 * accesses clash only between a read and a write of the same element. Placing a whole order also
 * records what held each transfer back, and following those records from the last transfer gives
 * the chain that determines the horizon.
 */
#include "explore/placement_surrogate.h"

#include <algorithm>
#include <map>
#include <utility>

#include "fabric/memory_element.h"

namespace vexa {
namespace {

// The offset past `cycle` for an interval starting `start` after it, at least 0.
uint64_t offset_after(uint64_t cycle, uint32_t start) { return cycle > start ? cycle - start : 0; }

}  // namespace

// Uses and accesses of all transfers lie in flat arrays, with begin indices marking where each
// transfer's part starts. `timings` must be indexed like `transfers`.
SurrogateModel surrogate_model(const SchedulingProblem& problem,
                               std::span<const PendingTransfer> transfers,
                               std::span<const TransferTiming> timings) {
  SurrogateModel m;
  const uint16_t tiles = problem.tile_count;
  const size_t n = transfers.size();
  // Send channels take the first `tiles` indices and receive channels the next. On 4 tiles, tile 2
  // sends on resource 2 and receives on resource 6.
  for (uint16_t tile = 0; tile < tiles; ++tile) {
    m.resource_kind.push_back(SurrogateResourceKind::Send);
    m.resource_tile.push_back(tile);
  }
  for (uint16_t tile = 0; tile < tiles; ++tile) {
    m.resource_kind.push_back(SurrogateResourceKind::Receive);
    m.resource_tile.push_back(tile);
  }
  // Elements by (tile, element); each with the roles that touch it.
  std::map<std::pair<uint16_t, ExchangeMemoryElement>, std::pair<bool, bool>> roles;
  // The first flag marks an element some transfer reads, the second one that some transfer writes.
  for (size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    for (const ExchangeMemoryElement& e : t.source_elements) roles[{t.source, e}].first = true;
    for (const PendingDestination& d : t.destinations)
      for (const ExchangeMemoryElement& e : memory_elements(d.address, t.words))
        roles[{d.tile, e}].second = true;
  }
  std::map<std::pair<uint16_t, ExchangeMemoryElement>, uint32_t> element_index;
  for (const auto& [key, role] : roles) {
    // An element that is only read, or only written, can cause no clash in this model, so it gets
    // no index and costs nothing during placement.
    if (!role.first || !role.second) continue;
    element_index.emplace(key, static_cast<uint32_t>(m.element_tile.size()));
    m.element_tile.push_back(key.first);
  }
  // A null result means the element was dropped above and its access need not be recorded.
  const auto element = [&](uint16_t tile, ExchangeMemoryElement e) -> const uint32_t* {
    const auto it = element_index.find({tile, e});
    return it == element_index.end() ? nullptr : &it->second;
  };

  m.resource_load.assign(m.resource_kind.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    const TransferTiming& timing = timings[i];
    m.use_begin.push_back(static_cast<uint32_t>(m.uses.size()));
    m.access_begin.push_back(static_cast<uint32_t>(m.accesses.size()));
    const auto use = [&](uint32_t resource, uint32_t start, uint32_t end) {
      // Empty intervals occupy nothing; skipping them also keeps the unsigned length below from
      // wrapping.
      if (end <= start) return;
      m.uses.push_back({resource, start, end});
      m.resource_load[resource] += end - start;
    };
    use(t.source, timing.send_start, timing.send_end);
    // The partner is busy from the offset to the transfer's horizon.
    if (t.partner && *t.partner != t.source) use(*t.partner, 0, timing.horizon);
    // Reads last until send_horizon, which is a separate time from the send_end that frees the
    // channel.
    for (const ExchangeMemoryElement& e : t.source_elements)
      if (const uint32_t* at = element(t.source, e))
        m.accesses.push_back({*at, false, timing.send_start, timing.send_horizon});
    // Stops at the shorter list, so a destination without a timing adds no use and no access.
    for (size_t k = 0; k < t.destinations.size() && k < timing.receivers.size(); ++k) {
      const PendingDestination& d = t.destinations[k];
      const ReceiverTiming& r = timing.receivers[k];
      use(uint32_t{tiles} + d.tile, r.pointer, r.ready);
      for (const ExchangeMemoryElement& e : memory_elements(d.address, t.words))
        if (const uint32_t* at = element(d.tile, e))
          m.accesses.push_back({*at, true, r.pointer, r.end});
    }
    m.horizon.push_back(timing.horizon);
    m.source.push_back(t.source);
  }
  // One closing entry each, so that the part of transfer t ends at entry t + 1 even for the last
  // one.
  m.use_begin.push_back(static_cast<uint32_t>(m.uses.size()));
  m.access_begin.push_back(static_cast<uint32_t>(m.accesses.size()));
  m.predecessors.resize(n);
  m.successors.resize(n);
  for (size_t b = 0; b < n; ++b)
    for (const uint32_t a : problem.predecessors[b]) {
      // The edge says that b's offset is at least a's offset plus a's finish. It is stored at both
      // ends with the same lag.
      const int64_t lag = timings[a].finish;
      m.predecessors[b].push_back({a, lag});
      m.successors[a].push_back({static_cast<uint32_t>(b), lag});
    }
  return m;
}

// Runs time backwards within each transfer: with a horizon of 10, a use from 2 to 5 becomes one
// from 5 to 8. Resources, elements and loads keep their indices, so placements in both models can
// be compared.
SurrogateModel mirrored_model(const SurrogateModel& model) {
  SurrogateModel m = model;
  const size_t n = model.transfer_count();
  for (size_t t = 0; t < n; ++t) {
    const uint32_t h = model.horizon[t];
    for (uint32_t k = model.use_begin[t]; k < model.use_begin[t + 1]; ++k)
      m.uses[k] = {model.uses[k].resource, h - model.uses[k].end, h - model.uses[k].start};
    for (uint32_t k = model.access_begin[t]; k < model.access_begin[t + 1]; ++k) {
      const SurrogateAccess& a = model.accesses[k];
      m.accesses[k] = {a.element, a.write, h - a.end, h - a.start};
    }
  }
  // o_a + lag <= o_b becomes, with o' = H - o - horizon,
  // o'_a >= o'_b + horizon_b + lag - horizon_a: b comes first.
  for (size_t t = 0; t < n; ++t) {
    // The copy still holds the forward edges; all must go before the reversed ones are added.
    m.predecessors[t].clear();
    m.successors[t].clear();
  }
  for (size_t b = 0; b < n; ++b)
    for (const SurrogateEdge& e : model.predecessors[b]) {
      const size_t a = e.other;
      // With horizon 10 for b, lag 8 and horizon 12 for a, the new lag is 10 + 8 - 12 = 6. It can
      // be negative when a is long, hence the signed type.
      const int64_t lag = int64_t{model.horizon[b]} + e.lag - int64_t{model.horizon[a]};
      m.predecessors[a].push_back({static_cast<uint32_t>(b), lag});
      m.successors[b].push_back({static_cast<uint32_t>(a), lag});
    }
  return m;
}

// Memory holds two lists per element, reads at the even index and writes at the odd one. A
// transfer then checks only the list of the opposite role.
SurrogateSchedule::SurrogateSchedule(const SurrogateModel& model)
    : model_(model),
      channels_(model.resource_kind.size()),
      memory_(2 * model.element_tile.size()),
      position_(model.transfer_count(), 0),
      sequenced_(model.transfer_count(), 0) {}

// The inner vectors keep their capacity, so one schedule can be reused for many orders with few
// allocations. Old positions stay in place, but a transfer whose `sequenced_` flag is cleared is
// left out of sequence() and of the predecessor test.
void SurrogateSchedule::clear() {
  for (std::vector<Interval>& c : channels_) c.clear();
  for (Accesses& a : memory_) {
    a.intervals.clear();
    a.longest = 0;
  }
  std::fill(sequenced_.begin(), sequenced_.end(), 0);
  horizon_ = 0;
}

// Finds where t would stand in the sequence at this offset: after every transfer that ends before
// it and before every one that ends later. `past` is the offset at which t clears the earliest of
// those later ones.
SurrogateSchedule::Between SurrogateSchedule::between(size_t t, uint64_t offset) const {
  Between b;
  for (const SurrogateEdge& e : model_.predecessors[t])
    if (sequenced_[e.other]) b.after = std::max(b.after, position_[e.other]);
  const auto later = [&](uint32_t transfer, uint64_t past) {
    // Keeps only the later transfer with the smallest position, since that one limits t the most.
    if (b.bounded && position_[transfer] >= b.before) return;
    b.before = position_[transfer];
    b.bounded = true;
    b.past = past;
  };
  // The intervals of a channel are disjoint, and by induction their positions
  // rise with their starts: only the neighbours of the gap matter.
  for (const SurrogateUse& u : model_.uses_of(t)) {
    const std::vector<Interval>& list = channels_[u.resource];
    // Finds the first interval that ends after this use begins; the one just before it is the last
    // to end in time.
    const auto it = std::partition_point(
        list.begin(), list.end(), [&](const Interval& i) { return i.end <= offset + u.start; });
    if (it != list.begin()) b.after = std::max(b.after, position_[(it - 1)->transfer]);
    if (it != list.end()) later(it->transfer, offset_after(it->end, u.start));
  }
  // Accesses of one role may overlap one another: every one of the other
  // role counts.
  for (const SurrogateAccess& a : model_.accesses_of(t)) {
    // A write looks at the reads and a read at the writes.
    const Accesses& other = memory_[2 * size_t{a.element} + (a.write ? 0 : 1)];
    for (const Interval& i : other.intervals) {
      if (i.end <= offset + a.start) {
        b.after = std::max(b.after, position_[i.transfer]);
      } else {
        later(i.transfer, offset_after(i.end, a.start));
      }
    }
  }
  return b;
}

// Repeated halving brings positions ever closer together. Whole numbers in the same order make
// room again without changing the sequence.
void SurrogateSchedule::renumber() {
  const std::vector<size_t> order = sequence();
  for (size_t i = 0; i < order.size(); ++i) position_[order[i]] = static_cast<double>(i);
}

std::vector<size_t> SurrogateSchedule::sequence() const {
  std::vector<size_t> order;
  for (size_t t = 0; t < sequenced_.size(); ++t)
    if (sequenced_[t]) order.push_back(t);
  // Equal positions keep the order of the transfer indices, so the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return position_[a] < position_[b]; });
  return order;
}

uint32_t SurrogateSchedule::earliest(size_t t, uint32_t floor, ChannelFit fit) const {
  uint64_t o = floor;
  // Set again by whatever moves the offset, even though the method is const. It must be read
  // before the next call to earliest.
  binder_ = kNoTransfer;
  for (;;) {
    o = fit_from(t, o, fit);
    if (fit != ChannelFit::Sequenced) break;
    const Between b = between(t, o);
    // A position strictly between the two exists, so the offset fits the sequence as well as the
    // channels. If not, `past` lies beyond the current offset, so every round moves forward.
    if (!b.bounded || b.after < b.before) break;
    // It must follow the stream interval that comes first in the sequence
    // among those after it.
    o = b.past;
  }
  // An offset too large for 32 bits is held at the maximum instead of wrapping to an early cycle.
  return static_cast<uint32_t>(std::min<uint64_t>(o, 0xFFFFFFFFu));
}

// Only ever raises the offset. Each move can break a fit tested earlier, so the tests repeat until
// nothing moves.
uint64_t SurrogateSchedule::fit_from(size_t t, uint64_t o, ChannelFit fit) const {
  const std::span<const SurrogateUse> uses = model_.uses_of(t);
  const std::span<const SurrogateAccess> accesses = model_.accesses_of(t);
  // Each use and access in turn, round and round, until all of them in a
  // row leave the offset where it is.
  const size_t items = uses.size() + accesses.size();
  // A move sets `still` to 1, counting the item that moved as settled. With three items, the other
  // two must then pass in a row to end the loop. With no items, the offset comes back unchanged.
  for (size_t k = 0, still = 0; still < items; k = k + 1 == items ? 0 : k + 1) {
    ++still;
    if (k < uses.size()) {
      const SurrogateUse& u = uses[k];
      const std::vector<Interval>& list = channels_[u.resource];
      if (list.empty()) continue;
      // In this mode a receive channel is filled in order: the transfer goes after the last
      // interval and gaps before it are not used.
      if (fit == ChannelFit::AsBuilder &&
          model_.resource_kind[u.resource] == SurrogateResourceKind::Receive) {
        const uint64_t after = offset_after(list.back().end, u.start);
        if (after > o) {
          o = after;
          still = 1;
          binder_ = list.back().transfer;
        }
        continue;
      }
      auto it = std::partition_point(list.begin(), list.end(),
                                     [&](const Interval& i) { return i.end <= o + u.start; });
      // The intervals are disjoint, so their ends are sorted as their starts.
      for (; it != list.end() && it->start < o + u.end; ++it) {
        // For an interval from 10 to 20 and a use from 5 to 8, offset 6 would occupy 11 to 14, so
        // the offset moves to 20 - 5 = 15.
        o = offset_after(it->end, u.start);
        still = 1;
        binder_ = it->transfer;
      }
      continue;
    }
    const SurrogateAccess& a = accesses[k - uses.size()];
    const Accesses& other = memory_[2 * size_t{a.element} + (a.write ? 0 : 1)];
    if (other.intervals.empty()) continue;
    // Accesses of one role may overlap, so their ends are not sorted and only starts can be
    // searched. For an access at 100 and a longest interval of 30, anything that starts before 70
    // has ended by 100 and can be skipped.
    const uint64_t from = o + a.start > other.longest ? o + a.start - other.longest : 0;
    auto it = std::partition_point(other.intervals.begin(), other.intervals.end(),
                                   [&](const Interval& i) { return i.start < from; });
    for (; it != other.intervals.end() && it->start < o + a.end; ++it) {
      // Starts late enough to be searched but ends before this access, so it does not clash.
      if (it->end <= o + a.start) continue;
      o = offset_after(it->end, a.start);
      still = 1;
      binder_ = it->transfer;
    }
  }
  return o;
}

// Records t without testing the fit; the offset should come from earliest with the same `fit`. The
// position is worked out before t's own intervals go in, as they would otherwise count as its
// neighbours.
uint32_t SurrogateSchedule::place(size_t t, uint32_t offset, ChannelFit fit) {
  if (fit == ChannelFit::Sequenced) {
    Between b = between(t, offset);
    // The gap is too narrow to halve reliably. Renumbering changes the neighbours' positions, so
    // the range must be read again.
    if (b.bounded && b.before - b.after < 1e-6) {
      renumber();
      b = between(t, offset);
    }
    // Between positions 3 and 4 the transfer gets 3.5; with nothing after it, it goes one past the
    // last, at 4.
    position_[t] = b.bounded ? (b.after + b.before) / 2 : b.after + 1;
    sequenced_[t] = 1;
  }
  // Keeps each list sorted by start, which the binary searches in the other methods depend on.
  const auto insert = [t](std::vector<Interval>& list, uint32_t start, uint32_t end) {
    const auto at = std::partition_point(list.begin(), list.end(),
                                         [&](const Interval& i) { return i.start < start; });
    list.insert(at, Interval{start, end, static_cast<uint32_t>(t)});
  };
  for (const SurrogateUse& u : model_.uses_of(t))
    insert(channels_[u.resource], offset + u.start, offset + u.end);
  for (const SurrogateAccess& a : model_.accesses_of(t)) {
    Accesses& list = memory_[2 * size_t{a.element} + (a.write ? 1 : 0)];
    insert(list.intervals, offset + a.start, offset + a.end);
    // The backward reach of the memory search in fit_from depends on this maximum.
    list.longest = std::max(list.longest, a.end - a.start);
  }
  horizon_ = std::max(horizon_, offset + model_.horizon[t]);
  return offset;
}

// Needs the same offset that was passed to place, since intervals are found by their start. The
// longest access is not lowered: it remains an upper bound and at worst widens a search.
void SurrogateSchedule::remove(size_t t, uint32_t offset) {
  const auto erase = [t](std::vector<Interval>& list, uint32_t start) {
    auto at = std::partition_point(list.begin(), list.end(),
                                   [&](const Interval& i) { return i.start < start; });
    while (at != list.end() && at->start == start && at->transfer != t) ++at;
    if (at != list.end() && at->start == start) list.erase(at);
  };
  sequenced_[t] = 0;
  for (const SurrogateUse& u : model_.uses_of(t)) erase(channels_[u.resource], offset + u.start);
  for (const SurrogateAccess& a : model_.accesses_of(t))
    erase(memory_[2 * size_t{a.element} + (a.write ? 1 : 0)].intervals, offset + a.start);
}

// `order` must list predecessors before their successors: a transfer not yet placed has offset 0
// here, and the floor would be taken from that.
uint32_t place_order(const SurrogateModel& model, std::span<const size_t> order, ChannelFit fit,
                     SurrogateSchedule& schedule, std::vector<uint32_t>& offsets,
                     std::vector<uint32_t>* binders) {
  schedule.clear();
  offsets.assign(model.transfer_count(), 0);
  if (binders) binders->assign(model.transfer_count(), kNoTransfer);
  for (const size_t t : order) {
    int64_t floor = 0;
    uint32_t by = kNoTransfer;
    for (const SurrogateEdge& e : model.predecessors[t])
      if (int64_t{offsets[e.other]} + e.lag > floor) {
        // Raised only when strictly later, so among equal predecessors the first one is named as
        // the cause.
        floor = int64_t{offsets[e.other]} + e.lag;
        by = e.other;
      }
    offsets[t] =
        schedule.earliest(t, static_cast<uint32_t>(std::min<int64_t>(floor, 0xFFFFFFFF)), fit);
    // A channel or memory binder moved the transfer beyond its floor, so it takes precedence over
    // the predecessor that set the floor. With neither, the transfer starts freely and ends a
    // chain.
    if (binders)
      (*binders)[t] = schedule.last_binder() != kNoTransfer ? schedule.last_binder() : by;
    schedule.place(t, offsets[t], fit);
  }
  return schedule.horizon();
}

// Returns transfers from the last to finish back to one that nothing held up. Both spans must come
// from the same placement.
std::vector<size_t> binding_chain(const SurrogateModel& model, std::span<const uint32_t> offsets,
                                  std::span<const uint32_t> binders) {
  std::vector<size_t> chain;
  if (offsets.empty()) return chain;
  size_t t = 0;
  // The sums use 64 bits because an offset may sit at the 32-bit maximum. On a tie the lower index
  // is kept.
  for (size_t k = 1; k < offsets.size(); ++k)
    if (uint64_t{offsets[k]} + model.horizon[k] > uint64_t{offsets[t]} + model.horizon[t]) t = k;
  std::vector<bool> seen(offsets.size(), false);
  for (;;) {
    // Ends the walk even if the binders passed in form a loop.
    if (seen[t]) break;
    seen[t] = true;
    chain.push_back(t);
    if (binders[t] == kNoTransfer) break;
    t = binders[t];
  }
  return chain;
}

}  // namespace vexa
