/*
 * Walks a schedule backwards from the transfer that ends last and reports the channel, memory
 * element's tile or dependency that accounts for the most cycles on the way. It first lays out
 * every use at its scheduled cycles, per channel and per memory element, then repeatedly picks the
 * tightest link into the current transfer and moves to the transfer at its other end. The cycles
 * between the two offsets are added to the link's kind and tile, and the largest total wins. The
 * channel lists must be sorted before the walk, which searches them by end.
 */
#include "explore/critical_resource.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vexa {
namespace {

// A use in absolute cycles, in 64 bits so that adding a 32-bit offset cannot wrap.
struct Interval {
  uint64_t start;
  uint64_t end;
  uint32_t transfer;
};

// What links a transfer on the path to the one before it.
struct Link {
  // Cycles between the moment the earlier transfer let go and the moment this one needed it; 0
  // means back to back.
  uint64_t gap = 0;
  CriticalKind kind = CriticalKind::Dependency;
  uint16_t tile = 0;
  uint32_t transfer = 0;
};

// The rank of a kind among equally tight links: dependencies first.
uint8_t rank(CriticalKind kind) {
  // Differs from the enum's own order, which settles ties between final totals instead.
  switch (kind) {
    case CriticalKind::Dependency:
      return 0;
    case CriticalKind::Receive:
      return 1;
    case CriticalKind::Send:
      return 2;
    case CriticalKind::Memory:
      return 3;
  }
  return 4;
}

// Comparing down to the transfer number keeps the choice independent of the order in which links
// are offered.
bool tighter(const Link& a, const Link& b) {
  if (a.gap != b.gap) return a.gap < b.gap;
  if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
  if (a.tile != b.tile) return a.tile < b.tile;
  return a.transfer < b.transfer;
}

CriticalKind channel_kind(SurrogateResourceKind kind) {
  return kind == SurrogateResourceKind::Send ? CriticalKind::Send : CriticalKind::Receive;
}

}  // namespace

std::string_view critical_kind_name(CriticalKind kind) {
  switch (kind) {
    case CriticalKind::Send:
      return "send";
    case CriticalKind::Receive:
      return "receive";
    case CriticalKind::Memory:
      return "memory";
    case CriticalKind::Dependency:
      return "dependency";
  }
  return "receive";
}

CriticalResource critical_resource(const SurrogateModel& model, std::span<const uint32_t> offsets,
                                   uint32_t horizon) {
  const size_t n = model.transfer_count();
  CriticalResource out;
  if (n == 0 || offsets.size() != n) return out;
  std::vector<std::vector<Interval>> channels(model.resource_kind.size());
  // Two lists per element: its reads at twice its index, its writes right after.
  std::vector<std::vector<Interval>> memory(2 * model.element_tile.size());
  for (size_t t = 0; t < n; ++t) {
    const uint32_t id = static_cast<uint32_t>(t);
    for (const SurrogateUse& u : model.uses_of(t))
      channels[u.resource].push_back(
          {uint64_t{offsets[t]} + u.start, uint64_t{offsets[t]} + u.end, id});
    for (const SurrogateAccess& a : model.accesses_of(t))
      memory[2 * size_t{a.element} + (a.write ? 1 : 0)].push_back(
          {uint64_t{offsets[t]} + a.start, uint64_t{offsets[t]} + a.end, id});
  }
  const auto by_end = [](const Interval& a, const Interval& b) {
    if (a.end != b.end) return a.end < b.end;
    return a.transfer < b.transfer;
  };
  // The memory lists stay unsorted, as the walk scans them whole.
  for (std::vector<Interval>& c : channels) std::sort(c.begin(), c.end(), by_end);

  size_t t = 0;
  // Strictly later, so the lowest-numbered transfer wins a tie.
  for (size_t k = 1; k < n; ++k)
    if (uint64_t{offsets[k]} + model.horizon[k] > uint64_t{offsets[t]} + model.horizon[t]) t = k;
  // Cycles on the path per (kind, tile).
  std::map<std::pair<uint8_t, uint16_t>, uint64_t> cycles;
  // The last transfer's own cycles go to the channel it uses longest.
  {
    const std::span<const SurrogateUse> uses = model.uses_of(t);
    if (!uses.empty()) {
      const SurrogateUse* longest = &uses[0];
      // Compares where uses end, relative to the offset; on equal ends the first one stays.
      for (const SurrogateUse& u : uses)
        if (u.end > longest->end) longest = &u;
      const uint64_t end = uint64_t{offsets[t]} + model.horizon[t];
      cycles[{static_cast<uint8_t>(channel_kind(model.resource_kind[longest->resource])),
              model.resource_tile[longest->resource]}] += end - offsets[t];
    }
  }
  // Each step marks a new transfer, so the walk ends after at most as many steps as there are
  // transfers, even if links lead back.
  std::vector<bool> seen(n, false);
  while (!seen[t]) {
    seen[t] = true;
    const uint64_t o = offsets[t];
    std::optional<Link> link;
    const auto offer = [&](const Link& l) {
      if (!link || tighter(l, *link)) link = l;
    };
    for (const SurrogateEdge& e : model.predecessors[t]) {
      // Signed, so that a ready time below 0 can be represented; it counts as 0 in the gap.
      const int64_t ready = int64_t{offsets[e.other]} + e.lag;
      // An edge that is ready only after this offset did not hold the transfer here, and its gap
      // would wrap below 0.
      if (ready > static_cast<int64_t>(o)) continue;
      offer({o - static_cast<uint64_t>(std::max<int64_t>(ready, 0)), CriticalKind::Dependency,
             model.source[t], e.other});
    }
    for (const SurrogateUse& u : model.uses_of(t)) {
      const std::vector<Interval>& list = channels[u.resource];
      const uint64_t from = o + u.start;
      // Finds the first use ending after this one starts; those before it ended in time, the
      // latest of them last.
      auto it = std::partition_point(list.begin(), list.end(),
                                     [&](const Interval& i) { return i.end <= from; });
      while (it != list.begin()) {
        --it;
        // A transfer's own earlier use is no link; the nearest use of another transfer is enough,
        // as those further back leave larger gaps.
        if (it->transfer == t) continue;
        offer({from - it->end, channel_kind(model.resource_kind[u.resource]),
               model.resource_tile[u.resource], it->transfer});
        break;
      }
    }
    for (const SurrogateAccess& a : model.accesses_of(t)) {
      const uint64_t from = o + a.start;
      // A read looks at the element's writes and a write at its reads, so two reads or two writes
      // are never linked here.
      for (const Interval& i : memory[2 * size_t{a.element} + (a.write ? 0 : 1)])
        if (i.end <= from && i.transfer != t)
          offer({from - i.end, CriticalKind::Memory, model.element_tile[a.element], i.transfer});
    }
    // Nothing came before this transfer, so the path starts here; cycles ahead of its offset are
    // counted to nothing.
    if (!link) break;
    const uint64_t previous = offsets[link->transfer];
    // Offsets 0, 10, 20 with a last transfer of 12 cycles give 12 + 10 + 10 = 32. An earlier link
    // whose transfer has a later offset adds 0 instead of wrapping.
    cycles[{static_cast<uint8_t>(link->kind), link->tile}] += o > previous ? o - previous : 0;
    t = link->transfer;
  }
  // Returns the first of equal totals, and the map is ordered by kind and then tile, which settles
  // ties.
  const auto best =
      std::max_element(cycles.begin(), cycles.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  // Nothing was counted when the last transfer uses no channel and has no link.
  if (best == cycles.end()) return out;
  out.kind = static_cast<CriticalKind>(best->first.first);
  out.tile = best->first.second;
  out.share_percent =
      horizon == 0 ? 0 : 100.0 * static_cast<double>(best->second) / static_cast<double>(horizon);
  out.found = true;
  return out;
}

}  // namespace vexa
