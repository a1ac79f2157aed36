#include "scheduling/order/neighborhood_order.h"

#include <algorithm>
#include <cmath>

#include "scheduling/sift_top_down.h"
#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/fatal.h"

namespace vexa {
namespace {

/// Largest byte-countable word count: 4 × words must fit 32 bits.
constexpr uint32_t kMaxRepairWords = 1073741823;

// Rounds down, so 10 gives 3. The floating-point root may be off by rounding, and the two loops
// correct it in either direction.
[[nodiscard]] size_t integer_sqrt(size_t value) {
  size_t root = static_cast<size_t>(std::sqrt(static_cast<double>(value)));
  while (root > 0 && root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

/// One entry of the repair's max-heap.
struct RepairEntry {
  // The candidate's worth when it was queued or last refreshed; the tile state may have moved
  // since.
  RepairReady record;
  size_t group = 0;
  // Compared with the group's current version: a difference means that a newer evaluation replaced
  // this entry.
  size_t version = 0;
};

/// Heap order: the record, then the larger group index, then the larger version.
[[nodiscard]] bool entry_less(const RepairEntry& a, const RepairEntry& b) {
  // One three-way comparison: it ranks every field the equality compares.
  if (const std::strong_ordering order = a.record <=> b.record; order != 0) return order < 0;
  // Equal records name the same transfer and so the same group, which leaves the version to put
  // the newer entry ahead of the stale one.
  if (a.group != b.group) return a.group < b.group;
  return a.version < b.version;
}

}  // namespace

// Greater means better, as the max-heaps expect. The operands are swapped for bucket, start,
// position and transfer, where the smaller value wins; more continuations, being selected and
// higher pressure win directly. The bucket comes first, so a transfer in bucket 0 starting at 50
// beats one in bucket 1 starting at 0. The transfer index comes last and makes the order total.
std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  if (a.bucket != b.bucket) return b.bucket <=> a.bucket;
  if (a.start != b.start) return b.start <=> a.start;
  if (a.continuations != b.continuations) return a.continuations <=> b.continuations;
  if (a.selected != b.selected) return a.selected <=> b.selected;
  if (a.pressure != b.pressure) return a.pressure <=> b.pressure;
  if (a.position != b.position) return b.position <=> a.position;
  return b.transfer <=> a.transfer;
}

// Expects a record from repair_stored. Its keys do not depend on tile state, so the heap stays
// valid while tiles advance.
void repair_ready_insert(RepairGroup& group, const RepairReady& stored) {
  group.ready.push_back(stored);
  std::push_heap(group.ready.begin(), group.ready.end());
}

// Removes taken transfers only once they surface at the front. best() may pick a transfer deeper
// in the heap, and that one stays there until it reaches the front. Run this after clearing an
// in_ready flag, since best() takes the front to be ready.
void repair_ready_prune(RepairGroup& group, std::span<const uint8_t> in_ready) {
  while (!group.ready.empty() && in_ready[group.ready.front().transfer] == 0) {
    std::pop_heap(group.ready.begin(), group.ready.end());
    group.ready.pop_back();
  }
}

RepairReady repair_stored(size_t transfer, const RepairContext& context) {
  const size_t position = context.positions[transfer];
  return RepairReady{.bucket = position / context.bucket_width,
                     .selected = context.selected[transfer] != 0,
                     .position = position,
                     .transfer = transfer};
}

// Completes the stored record from the current tile state. The start is the latest of the source's
// and partner's send_free and every destination's receive_free: 40 for the source and 55 for one
// destination give 55.
RepairReady repair_ready(size_t transfer, const RepairContext& context) {
  const PendingTransfer& pending = context.transfers[transfer];
  RepairReady record = repair_stored(transfer, context);
  record.start = context.tiles[pending.source].send_free;
  if (pending.partner)
    record.start = std::max(record.start, context.tiles[*pending.partner].send_free);
  for (const PendingDestination& destination : pending.destinations) {
    const RepairTileState& tile = context.tiles[destination.tile];
    record.start = std::max(record.start, tile.receive_free);
    // Counts destinations where this receive begins exactly at the tile's next address. An empty
    // next address equals none.
    record.continuations += tile.next_receive_address == destination.address;
  }
  pending.for_each_tile([&](uint16_t tile) {
    // Saturates, so a huge total stays the largest pressure instead of wrapping to a small one.
    record.pressure = saturating_add(record.pressure, context.tiles[tile].remaining_work);
  });
  return record;
}

std::optional<RepairReady> RepairGroup::best(const RepairContext& context) const {
  if (ready.empty()) return std::nullopt;
  const size_t first = ready.front().transfer;
  RepairReady best = repair_ready(first, context);
  // Only transfers that continue an address on the first candidate's tiles can
  // beat it: every member shares those tiles, so start and pressure are equal
  // and the stored order already puts the first candidate ahead otherwise.
  for (const PendingDestination& destination : context.transfers[first].destinations) {
    const std::optional<uint32_t> next = context.tiles[destination.tile].next_receive_address;
    if (!next) continue;
    const auto [first_listed, last_listed] = std::equal_range(
        by_destination.begin(), by_destination.end(), RepairDestination{destination.tile, *next, 0},
        [](const RepairDestination& a, const RepairDestination& b) {
          return std::pair(a.tile, a.address) < std::pair(b.tile, b.address);
        });
    for (auto listed = first_listed; listed != last_listed; ++listed) {
      const size_t candidate = listed->transfer;
      if (context.in_ready[candidate] == 0) continue;
      if (context.positions[candidate] / context.bucket_width != best.bucket) continue;
      const RepairReady record = repair_ready(candidate, context);
      if (!(record < best)) best = record;
    }
  }
  return best;
}

// Returns a group number for each transfer, numbered by first appearance: signatures B, A, B give
// 0, 1, 0, however A and B compare.
std::vector<size_t> repair_group_indices(std::span<const PendingTransfer> transfers) {
  const size_t n = transfers.size();
  // Every transfer's destination tiles, sorted, as runs of one array.
  std::vector<size_t> begin(n + 1, 0);
  for (size_t i = 0; i < n; ++i) begin[i + 1] = begin[i] + transfers[i].destinations.size();
  std::vector<uint16_t> tiles(begin[n]);
  for (size_t i = 0; i < n; ++i) {
    const auto first = tiles.begin() + static_cast<std::ptrdiff_t>(begin[i]);
    for (size_t k = 0; k < transfers[i].destinations.size(); ++k)
      first[static_cast<std::ptrdiff_t>(k)] = transfers[i].destinations[k].tile;
    // Sorting makes the listing order of destinations irrelevant, so tiles {5, 2} and {2, 5} give
    // the same signature.
    std::sort(first, tiles.begin() + static_cast<std::ptrdiff_t>(begin[i + 1]));
  }
  const auto sorted_tiles = [&](size_t i) {
    return std::span<const uint16_t>(tiles).subspan(begin[i], begin[i + 1] - begin[i]);
  };
  // Signature order: source, partner (none first), then the sorted tiles.
  const auto signature_less = [&](size_t a, size_t b) {
    const PendingTransfer& x = transfers[a];
    const PendingTransfer& y = transfers[b];
    if (x.source != y.source) return x.source < y.source;
    if (x.partner != y.partner) return x.partner < y.partner;
    const std::span<const uint16_t> p = sorted_tiles(a);
    const std::span<const uint16_t> q = sorted_tiles(b);
    return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end());
  };

  // Equal signatures become runs in index order; a group's number is the
  // rank of its first member's index among the groups' first members.
  std::vector<size_t> by_signature(n);
  for (size_t i = 0; i < n; ++i) by_signature[i] = i;
  // Stability keeps equal signatures in index order, so each run begins with its lowest index.
  std::stable_sort(by_signature.begin(), by_signature.end(), signature_less);
  std::vector<size_t> first_member(n);
  std::vector<size_t> run_firsts;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = by_signature[k];
    // Neighbors in sorted order are either equal or ascending, so one comparison detects the start
    // of a new run.
    if (k == 0 || signature_less(by_signature[k - 1], i)) run_firsts.push_back(i);
    first_member[i] = run_firsts.back();
  }
  std::sort(run_firsts.begin(), run_firsts.end());
  std::vector<size_t> group_of(n);
  // The search hits an exact entry: with run_firsts {0, 2, 4}, a first member of 2 gives group 1.
  for (size_t i = 0; i < n; ++i)
    group_of[i] = static_cast<size_t>(
        std::lower_bound(run_firsts.begin(), run_firsts.end(), first_member[i]) -
        run_firsts.begin());
  return group_of;
}

// Marks the chain that leads back from the latest finish through critical_predecessor. Without any
// placement nothing is marked.
std::vector<uint8_t> critical_path(std::span<const std::optional<TransferPlacement>> placements) {
  std::vector<uint8_t> critical(placements.size(), 0);
  std::optional<size_t> last;
  for (size_t i = 0; i < placements.size(); ++i) {
    if (!placements[i]) continue;
    // Only a strictly earlier finish is skipped, so among equal finishes the highest index wins.
    if (last && placements[i]->finish < placements[*last]->finish) continue;
    last = i;
  }
  std::optional<size_t> current = last;
  // Stopping at a marked transfer ends the walk even if the predecessor links form a loop.
  while (current && critical[*current] == 0) {
    critical[*current] = 1;
    const std::optional<TransferPlacement>& placement = placements[*current];
    current = placement ? placement->critical_predecessor : std::nullopt;
    internal_assert(!current || *current < placements.size(), "critical predecessor in range");
  }
  return critical;
}

// Selects, in the list of each tile, the critical transfers and those within r places of one,
// where r is the rounded-down root of the list's length. The critical marks are copied first, so
// they stay set whatever the lists contain.
std::vector<uint8_t> critical_neighborhood(std::span<const PendingTransfer> transfers,
                                           uint16_t tile_count, std::span<const size_t> order,
                                           std::span<const uint8_t> critical) {
  std::vector<uint8_t> selected(critical.begin(), critical.end());
  // Per-tile lists of the order, packed: tile k's list is
  // listed[offsets[k] .. offsets[k + 1]).
  std::vector<size_t> offsets(size_t{tile_count} + 1, 0);
  for (size_t transfer : order) {
    internal_assert(transfer < transfers.size(), "order index in range");
    // Counting one slot ahead lets the running sum yield start offsets: counts 2, 0, 3 become 0,
    // 2, 2, 5.
    transfers[transfer].for_each_tile([&](uint16_t tile) { ++offsets[size_t{tile} + 1]; });
  }
  for (size_t tile = 0; tile < tile_count; ++tile) offsets[tile + 1] += offsets[tile];
  std::vector<size_t> listed(offsets.back());
  std::vector<size_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t transfer : order)
    transfers[transfer].for_each_tile([&](uint16_t tile) { listed[fill[tile]++] = transfer; });

  // Windows around the critical entries of one list are marked through a
  // running count of opened minus closed windows, linear in the list.
  std::vector<int64_t> opened;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const size_t> list(listed.data() + offsets[tile],
                                       offsets[tile + 1] - offsets[tile]);
    const size_t m = list.size();
    const size_t r = integer_sqrt(m);
    opened.assign(m + 1, 0);
    for (size_t i = 0; i < m; ++i) {
      if (critical[list[i]] == 0) continue;
      // Clamped at both ends: the left edge would wrap below zero, and the right one may fall on
      // the extra slot m. With m = 9, r = 3 and a critical entry at 1, the window opens at 0 and
      // closes at 5, selecting 0 to 4.
      ++opened[i >= r ? i - r : 0];
      --opened[std::min(i + r + 1, m)];
    }
    int64_t open = 0;
    for (size_t i = 0; i < m; ++i) {
      open += opened[i];
      if (open > 0) selected[list[i]] = 1;
    }
  }
  return selected;
}

namespace {

/// The transfers grouped by endpoint signature for the repair.
struct RepairGroups {
  /// The group of every transfer.
  std::vector<size_t> group_of;
  /// Every group, its ready set reserved for all its members.
  std::vector<RepairGroup> groups;
  /// Every group's destinations, a run of one array sorted by tile, address
  /// and transfer: the storage the groups' `by_destination` spans view (a
  /// move keeps it in place).
  std::vector<RepairDestination> destinations;
};

[[nodiscard]] RepairGroups repair_groups(std::span<const PendingTransfer> transfers) {
  const size_t n = transfers.size();
  RepairGroups grouped;
  grouped.group_of = repair_group_indices(transfers);
  const std::vector<size_t>& group_of = grouped.group_of;
  const size_t group_count = n == 0 ? 0 : *std::max_element(group_of.begin(), group_of.end()) + 1;
  grouped.groups.resize(group_count);
  {
    std::vector<size_t> members(group_count, 0);
    for (size_t group : group_of) ++members[group];
    for (size_t group = 0; group < group_count; ++group)
      grouped.groups[group].ready.reserve(members[group]);
  }
  std::vector<size_t> destination_begin(group_count + 1, 0);
  for (size_t i = 0; i < n; ++i)
    destination_begin[group_of[i] + 1] += transfers[i].destinations.size();
  for (size_t group = 0; group < group_count; ++group)
    destination_begin[group + 1] += destination_begin[group];
  grouped.destinations.resize(destination_begin[group_count]);
  {
    std::vector<size_t> fill(destination_begin.begin(), destination_begin.end() - 1);
    for (size_t i = 0; i < n; ++i)
      for (const PendingDestination& destination : transfers[i].destinations)
        grouped.destinations[fill[group_of[i]]++] = {destination.tile, destination.address, i};
  }
  for (size_t group = 0; group < group_count; ++group) {
    const std::span<RepairDestination> run =
        std::span(grouped.destinations)
            .subspan(destination_begin[group],
                     destination_begin[group + 1] - destination_begin[group]);
    std::sort(run.begin(), run.end());
    grouped.groups[group].by_destination = run;
  }
  return grouped;
}

/// The repair's max-heap of group entries, one current entry per group with
/// a ready member and stale ones below it.
struct RepairHeap {
  std::vector<RepairEntry> entries;

  void push(const RepairEntry& entry) {
    entries.push_back(entry);
    std::push_heap(entries.begin(), entries.end(), entry_less);
  }

  RepairEntry pop() {
    std::pop_heap(entries.begin(), entries.end(), entry_less);
    const RepairEntry entry = entries.back();
    entries.pop_back();
    return entry;
  }

  /// Takes the top entry off when it is current and still worth what it was
  /// queued at. A stale entry, or one whose group has nothing ready, is
  /// dropped; one whose group's best moved with the timing state takes what
  /// it is worth now, in place (the same entries as popping it and queueing
  /// the new record). Either way nothing is returned.
  [[nodiscard]] std::optional<RepairEntry> pop_current(const std::vector<RepairGroup>& groups,
                                                       const RepairContext& context) {
    RepairEntry& top = entries.front();
    const RepairGroup& group = groups[top.group];
    const std::optional<RepairReady> best =
        top.version == group.version ? group.best(context) : std::nullopt;
    if (!best) {
      static_cast<void>(pop());
      return std::nullopt;
    }
    if (*best != top.record) {
      top.record = *best;
      sift_top_down(std::span<RepairEntry>(entries), entry_less);
      return std::nullopt;
    }
    return pop();
  }
};

/// Marks the tiles of `pending`, listed now with `work`, busy until `end`:
/// its senders' and receivers' free cycles, its destinations' next
/// addresses and the remaining work of every tile it touches.
void occupy_tiles(std::vector<RepairTileState>& tiles, const PendingTransfer& pending, uint32_t end,
                  uint32_t work) {
  tiles[pending.source].send_free = end;
  if (pending.partner) tiles[*pending.partner].send_free = end;
  for (const PendingDestination& destination : pending.destinations) {
    RepairTileState& tile = tiles[destination.tile];
    tile.receive_free = end;
    tile.next_receive_address = checked_add(destination.address, 4 * pending.words);
  }
  pending.for_each_tile([&](uint16_t tile) {
    tiles[tile].remaining_work = saturating_sub(tiles[tile].remaining_work, uint64_t{work});
  });
}

/// The start of the repair: every transfer's count of predecessors in
/// `remaining_predecessors`, those without any ready in their groups (and in
/// `in_ready`), and the heap of every group's best.
[[nodiscard]] RepairHeap start_repair(const SchedulingProblem& problem,
                                      const RepairContext& context, RepairGroups& grouped,
                                      std::vector<uint8_t>& in_ready,
                                      std::vector<size_t>& remaining_predecessors) {
  const size_t n = remaining_predecessors.size();
  for (size_t i = 0; i < n; ++i) {
    RepairGroup& group = grouped.groups[grouped.group_of[i]];
    remaining_predecessors[i] = problem.predecessors[i].size();
    if (remaining_predecessors[i] != 0) continue;
    in_ready[i] = 1;
    repair_ready_insert(group, repair_stored(i, context));
  }
  RepairHeap heap;
  heap.entries.reserve(grouped.groups.size() + n);
  for (size_t group = 0; group < grouped.groups.size(); ++group) {
    if (const std::optional<RepairReady> best = grouped.groups[group].best(context))
      heap.push({*best, group, 0});
  }
  return heap;
}

/// Makes ready, in their groups, the successors whose last predecessor
/// `transfer` (just listed) was, adding those groups to `touched`.
void release_successors(size_t transfer, const SchedulingProblem& problem,
                        const RepairContext& context, RepairGroups& grouped,
                        std::vector<uint8_t>& in_ready, std::vector<size_t>& remaining_predecessors,
                        std::vector<size_t>& touched) {
  for (size_t successor : problem.successors[transfer]) {
    internal_assert(remaining_predecessors[successor] > 0, "remaining predecessors");
    if (--remaining_predecessors[successor] != 0) continue;
    in_ready[successor] = 1;
    const size_t successor_group = grouped.group_of[successor];
    repair_ready_insert(grouped.groups[successor_group], repair_stored(successor, context));
    touched.push_back(successor_group);
  }
}

/// Queues a new current entry for every group in `touched` (with repeats,
/// reordered here), each one version newer than its entries in the heap.
void requeue_groups(std::vector<size_t>& touched, std::vector<RepairGroup>& groups,
                    const RepairContext& context, RepairHeap& heap) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (size_t touched_group : touched) {
    RepairGroup& group = groups[touched_group];
    ++group.version;
    if (const std::optional<RepairReady> next = group.best(context))
      heap.push({*next, touched_group, group.version});
  }
}

}  // namespace

std::vector<size_t> critical_neighborhood_order(
    std::span<const PendingTransfer> transfers, const SchedulingProblem& problem,
    std::span<const size_t> order, std::span<const std::optional<TransferPlacement>> placements) {
  std::vector<size_t> current(order.begin(), order.end());
  const size_t n = transfers.size();
  internal_assert(placements.size() == n, "one placement per transfer");
  internal_assert(problem.predecessors.size() == n && problem.successors.size() == n,
                  "problem covers the transfers");
  internal_assert(problem.tile_work.size() == problem.tile_count, "tile work per tile");

  const std::vector<uint8_t> selected =
      critical_neighborhood(transfers, problem.tile_count, order, critical_path(placements));
  if (std::count(selected.begin(), selected.end(), uint8_t{1}) < 2) return current;

  std::vector<size_t> positions(n, 0);
  for (size_t position = 0; position < order.size(); ++position)
    positions[order[position]] = position;
  std::vector<RepairTileState> tiles(problem.tile_count);
  for (size_t tile = 0; tile < tiles.size(); ++tile)
    tiles[tile].remaining_work = problem.tile_work[tile];
  std::vector<uint8_t> in_ready(n, 0);
  const RepairContext context{.transfers = transfers,
                              .tiles = tiles,
                              .positions = positions,
                              .bucket_width = integer_sqrt(n),
                              .selected = selected,
                              .in_ready = in_ready};
  internal_assert(context.bucket_width > 0, "bucket width");

  RepairGroups grouped = repair_groups(transfers);
  std::vector<RepairGroup>& groups = grouped.groups;
  std::vector<size_t> remaining_predecessors(n);
  RepairHeap heap = start_repair(problem, context, grouped, in_ready, remaining_predecessors);

  std::vector<size_t> repaired;
  repaired.reserve(n);
  std::vector<size_t> touched;
  while (!heap.entries.empty()) {
    const std::optional<RepairEntry> entry = heap.pop_current(groups, context);
    if (!entry) continue;

    const size_t transfer = entry->record.transfer;
    const PendingTransfer& pending = transfers[transfer];
    const uint32_t work = transfer_work(pending);
    const std::optional<uint32_t> end = checked_add(entry->record.start, work);
    if (!end || pending.words > kMaxRepairWords) return current;
    in_ready[transfer] = 0;
    repair_ready_prune(groups[entry->group], in_ready);
    occupy_tiles(tiles, pending, *end, work);
    repaired.push_back(transfer);

    // The groups whose best may have changed: the entry's own and those of
    // the successors it makes ready.
    touched.clear();
    touched.push_back(entry->group);
    release_successors(transfer, problem, context, grouped, in_ready, remaining_predecessors,
                       touched);
    requeue_groups(touched, groups, context, heap);
  }
  if (repaired.size() != n) return current;
  return repaired;
}

}  // namespace vexa
