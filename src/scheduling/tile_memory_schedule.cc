/*
 * Keeps the sends and receives of all tiles in two flat arrays, each cut into one run per tile.
 * The constructor counts the transfers' endpoints to fix where every run begins; adding fills a
 * run from its front and raises its latest end, and the readers return spans over the filled part.
 * Adding never resizes an array, so earlier spans stay valid until `release`.
 */
#include "scheduling/tile_memory_schedule.h"

#include <algorithm>
#include <utility>

#include "support/fatal.h"

namespace vexa {

TileMemorySchedule::TileMemorySchedule(uint16_t tile_count,
                                       std::span<const PendingTransfer> transfers) {
  const auto room = [&](auto& runs) {
    runs.begin.assign(size_t{tile_count} + 1, 0);
    runs.state.assign(tile_count, RunState{});
  };
  room(sends_);
  room(receives_);
  for (const PendingTransfer& t : transfers) {
    // Counts go one slot up so that the running sum in `cut` turns them into starts: send counts
    // 2, 0, 1 are held as 0, 2, 0, 1 and become 0, 2, 2, 3.
    if (t.source < tile_count) ++sends_.begin[t.source + 1];
    for (const PendingDestination& d : t.destinations)
      if (d.tile < tile_count) ++receives_.begin[d.tile + 1];
  }
  const auto cut = [&](auto& runs) {
    for (size_t tile = 0; tile < tile_count; ++tile) runs.begin[tile + 1] += runs.begin[tile];
    runs.items.resize(runs.begin[tile_count]);
  };
  cut(sends_);
  cut(receives_);
}

template <class Access>
void TileMemorySchedule::add(Runs<Access>& runs, uint16_t tile, Access access) {
  RunState& state = runs.state[tile];
  const size_t at = runs.begin[tile] + state.size;
  // One access too many would land in the next tile's run.
  internal_assert(at < runs.begin[tile + 1], "an access within its tile's room");
  state.reach = std::max(state.reach, access.end);
  runs.items[at] = std::move(access);
  ++state.size;
}

template <class Access>
std::span<const Access> TileMemorySchedule::run(const Runs<Access>& runs, uint16_t tile) {
  return std::span<const Access>(runs.items).subspan(runs.begin[tile], runs.state[tile].size);
}

template <class Access>
std::span<const Access> TileMemorySchedule::run_past(const Runs<Access>& runs, uint16_t tile,
                                                     uint32_t cycle) {
  const std::span<const Access> all = run(runs, tile);
  // An end is exclusive, so a reach of 395 gives nothing at cycle 395 but the whole run at 394.
  return runs.state[tile].reach <= cycle ? all.last(0) : all;
}

void TileMemorySchedule::add_send(uint16_t tile, SendAccess access) {
  add(sends_, tile, std::move(access));
}

void TileMemorySchedule::add_receive(uint16_t tile, ReceiveAccess access) {
  add(receives_, tile, access);
}

size_t TileMemorySchedule::receive_room(uint16_t tile) const {
  return receives_.begin[size_t{tile} + 1] - receives_.begin[tile];
}

std::span<const SendAccess> TileMemorySchedule::sends(uint16_t tile) const {
  return run(sends_, tile);
}

std::span<const ReceiveAccess> TileMemorySchedule::receives(uint16_t tile) const {
  return run(receives_, tile);
}

std::span<const SendAccess> TileMemorySchedule::sends_reaching_past(uint16_t tile,
                                                                    uint32_t cycle) const {
  return run_past(sends_, tile, cycle);
}

std::span<const ReceiveAccess> TileMemorySchedule::receives_reaching_past(uint16_t tile,
                                                                          uint32_t cycle) const {
  return run_past(receives_, tile, cycle);
}

void TileMemorySchedule::release() {
  // Assigning fresh runs gives the storage back, where clearing the vectors would keep their
  // capacity.
  sends_ = {};
  receives_ = {};
}

}  // namespace vexa
