#include "scheduling/problem.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "scheduling/access_frontier.h"
#include "scheduling/radix_sort.h"
#include "scheduling/transfer_access.h"
#include "scheduling/transfer_work.h"
#include "support/fatal.h"

namespace vexa {
namespace {

// A dependency edge (earlier, later), packed so that integer order is the
// order of the pairs: half the memory of two indices, and one comparison.
using Edge = uint64_t;

[[nodiscard]] Edge pack_edge(size_t earlier, size_t later) {
  return uint64_t{earlier} << 32 | later;
}

// The edges found so far, in which the same conflict recurs on many segments
// and tiles. Sorting out the repeats whenever the list has doubled since the
// last time keeps it near the number of distinct edges.
class EdgeList {
 public:
  void add(size_t earlier, size_t later) {
    const Edge edge = pack_edge(earlier, later);
    // The same pair on consecutive segments of one access comes in a row.
    if (!edges_.empty() && edges_.back() == edge) return;
    edges_.push_back(edge);
  }

  // Called between tiles: sorts out repeats once the list has doubled.
  void compact_if_grown() {
    if (edges_.size() < 2 * distinct_ + kFirstCompaction) return;
    compact();
  }

  // The distinct edges, ascending.
  [[nodiscard]] std::span<const Edge> distinct() {
    compact();
    return edges_;
  }

 private:
  static constexpr size_t kFirstCompaction = size_t{1} << 16;

  void compact() {
    // In place: a sort through a second array would add the list's size to
    // the phase's peak memory.
    radix_sort_in_place(edges_);
    edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
    distinct_ = edges_.size();
  }

  std::vector<Edge> edges_;
  size_t distinct_ = 0;
};

/// Every tile's accesses in one flat array, bucketed by tile; within a tile in
/// transfer order, a transfer's reads before its write.
struct TileAccesses {
  std::vector<TransferAccess> accesses;
  /// accesses of tile t are [offsets[t], offsets[t + 1]).
  std::vector<size_t> offsets;
};

[[nodiscard]] TileAccesses collect_accesses(std::span<const PendingTransfer> transfers,
                                            uint16_t tile_count) {
  TileAccesses out;
  out.offsets.assign(size_t{tile_count} + 1, 0);
  for (const PendingTransfer& t : transfers) {
    internal_assert(t.source < tile_count, "transfer source below tile count");
    out.offsets[t.source + 1] += t.source_addresses.size();
    for (const PendingDestination& d : t.destinations) {
      internal_assert(d.tile < tile_count, "transfer destination below tile count");
      ++out.offsets[d.tile + 1];
    }
  }
  for (size_t tile = 0; tile < tile_count; ++tile) out.offsets[tile + 1] += out.offsets[tile];
  out.accesses.resize(out.offsets[tile_count]);

  // A stable bucket fill keeps every tile's list in visiting order.
  std::vector<size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    const uint64_t bytes = 4 * uint64_t{t.words};
    for (uint32_t a : t.source_addresses) out.accesses[next[t.source]++] = {i, a, a + bytes, false};
    for (const PendingDestination& d : t.destinations)
      out.accesses[next[d.tile]++] = {i, d.address, d.address + bytes, true};
  }
  return out;
}

// A boundary key packs an address (below 2^35: a u32 start plus at most
// 4 x (2^32 - 1) bytes) above the access's position in its tile list and
// whether the address is that access's end. Sorting the keys sorts the
// boundaries and tells every access where its start and end fall, without a
// search per access.
constexpr unsigned kKeyShift = 29;
constexpr uint64_t kKeyMask = (uint64_t{1} << kKeyShift) - 1;

/// Scratch of `memory_dependencies`, reused from tile to tile.
struct DependencyScratch {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> boundaries;
  /// Per access of the tile: boundary positions of its start and end.
  std::vector<uint32_t> first;
  std::vector<uint32_t> last;
  std::vector<AccessFrontier> frontiers;
};

/// Sorts the boundaries of one tile's accesses and records where each
/// access's start and end lie among them.
void locate_boundaries(std::span<const TransferAccess> accesses, DependencyScratch& scratch) {
  internal_assert(accesses.size() < (size_t{1} << (kKeyShift - 1)), "tile access count fits a key");
  scratch.keys.clear();
  for (size_t i = 0; i < accesses.size(); ++i) {
    scratch.keys.push_back(accesses[i].start << kKeyShift | i << 1);
    scratch.keys.push_back(accesses[i].end << kKeyShift | i << 1 | 1);
  }
  std::sort(scratch.keys.begin(), scratch.keys.end());

  scratch.boundaries.clear();
  scratch.first.resize(accesses.size());
  scratch.last.resize(accesses.size());
  for (uint64_t key : scratch.keys) {
    const uint64_t address = key >> kKeyShift;
    if (scratch.boundaries.empty() || scratch.boundaries.back() != address)
      scratch.boundaries.push_back(address);
    const auto position = static_cast<uint32_t>(scratch.boundaries.size() - 1);
    const size_t access = (key & kKeyMask) >> 1;
    if (key & 1) {
      scratch.last[access] = position;
      continue;
    }
    scratch.first[access] = position;
  }
}

/// Read-after-write, write-after-write and write-after-read edges of one tile's
/// accesses, derived segment by segment between the access boundaries.
void memory_dependencies(std::span<const TransferAccess> accesses, DependencyScratch& scratch,
                         EdgeList& edges) {
  locate_boundaries(accesses, scratch);

  // Reused across tiles so that the reader lists keep their capacity.
  const size_t segments = scratch.boundaries.size() - 1;
  std::vector<AccessFrontier>& frontiers = scratch.frontiers;
  if (frontiers.size() < segments) frontiers.resize(segments);
  for (size_t s = 0; s < segments; ++s) {
    frontiers[s].last_writer.reset();
    frontiers[s].readers.clear();
  }

  for (size_t i = 0; i < accesses.size(); ++i) {
    const TransferAccess& x = accesses[i];
    const uint32_t first = scratch.first[i];
    const uint32_t last = scratch.last[i];
    internal_assert(scratch.boundaries[first] == x.start, "access start is a boundary");
    internal_assert(scratch.boundaries[last] == x.end, "access end is a boundary");
    for (size_t s = first; s < last; ++s) {
      AccessFrontier& f = frontiers[s];
      if (f.last_writer && *f.last_writer != x.transfer) edges.add(*f.last_writer, x.transfer);
      if (x.write) {
        for (size_t r : f.readers)
          if (r != x.transfer) edges.add(r, x.transfer);
        f.readers.clear();
        f.last_writer = x.transfer;
        continue;
      }
      if (f.readers.empty() || f.readers.back() != x.transfer) f.readers.push_back(x.transfer);
    }
  }
}

}  // namespace

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     uint16_t tile_count_in)
    : predecessors(transfers_in.size()),
      successors(transfers_in.size()),
      tile_work(tile_count_in, 0),
      transfers(transfers_in),
      tile_count(tile_count_in) {
  internal_assert(transfers.size() <= std::numeric_limits<uint32_t>::max(),
                  "transfer indices fit an edge half");
  const TileAccesses tiles = collect_accesses(transfers, tile_count);

  EdgeList edges;
  DependencyScratch scratch;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const size_t begin = tiles.offsets[tile];
    const size_t end = tiles.offsets[tile + 1];
    if (begin == end) continue;
    memory_dependencies(std::span(tiles.accesses).subspan(begin, end - begin), scratch, edges);
    edges.compact_if_grown();
  }

  // Distinct edges in (earlier, later) order, so both adjacency lists come
  // out ascending; each list is reserved at its final length.
  const std::span<const Edge> distinct = edges.distinct();
  std::vector<size_t> in_degree(transfers.size());
  std::vector<size_t> out_degree(transfers.size());
  for (const Edge edge : distinct) {
    ++out_degree[edge >> 32];
    ++in_degree[edge & 0xffffffff];
  }
  for (size_t t = 0; t < transfers.size(); ++t) {
    predecessors[t].reserve(in_degree[t]);
    successors[t].reserve(out_degree[t]);
  }
  for (const Edge edge : distinct) {
    const auto a = static_cast<uint32_t>(edge >> 32);
    const auto b = static_cast<uint32_t>(edge & 0xffffffff);
    internal_assert(a < b, "dependency runs forward");
    predecessors[b].push_back(a);
    successors[a].push_back(b);
  }

  for (const PendingTransfer& t : transfers) {
    const uint64_t work = transfer_work(t);
    t.for_each_tile([&](uint16_t tile) { tile_work[tile] += work; });
  }
}

}  // namespace vexa
