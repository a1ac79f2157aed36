#pragma once
// The placed memory accesses of every tile of a schedule.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scheduling/memory_access.h"
#include "scheduling/pending_transfer.h"

namespace vexa {

/// Every tile's placed sends and receives, each in placement order. A phase
/// knows how many of each a tile will hold, so all tiles share two arrays cut
/// into runs of those lengths: two allocations per schedule instead of two
/// per tile.
class TileMemorySchedule {
 public:
  /// Empty lists with room for every send and receive of `transfers` on each
  /// of `tile_count` tiles (tiles outside the range are not counted).
  TileMemorySchedule(uint16_t tile_count, std::span<const PendingTransfer> transfers);

  /// Appends a send of `tile`; at most the room counted for the tile.
  void add_send(uint16_t tile, SendAccess access);
  /// Appends a receive on `tile`; at most the room counted for the tile.
  void add_receive(uint16_t tile, ReceiveAccess access);

  /// How many receives `tile` has room for: its destinations in the phase.
  [[nodiscard]] size_t receive_room(uint16_t tile) const;
  /// The sends of `tile` so far.
  [[nodiscard]] std::span<const SendAccess> sends(uint16_t tile) const;
  /// The receives on `tile` so far.
  [[nodiscard]] std::span<const ReceiveAccess> receives(uint16_t tile) const;
  /// The sends of `tile` so far, or none when every one of them ends by
  /// `cycle`: then none overlaps an interval starting there, which a check
  /// near a tile's latest activity often finds without reading the list.
  [[nodiscard]] std::span<const SendAccess> sends_reaching_past(uint16_t tile,
                                                                uint32_t cycle) const;
  /// `sends_reaching_past` for the receives on `tile`.
  [[nodiscard]] std::span<const ReceiveAccess> receives_reaching_past(uint16_t tile,
                                                                      uint32_t cycle) const;

  /// Frees every list; nothing may be added or read afterwards.
  void release();

 private:
  // What a run holds so far: its accesses and the latest end among them.
  struct RunState {
    uint32_t size = 0;
    uint32_t reach = 0;
  };

  // Runs of one kind: run t is [begin[t], begin[t] + state[t].size) of
  // `items`.
  template <class Access>
  struct Runs {
    std::vector<Access> items;
    std::vector<size_t> begin;  // tile_count + 1 entries
    std::vector<RunState> state;
  };

  template <class Access>
  static void add(Runs<Access>& runs, uint16_t tile, Access access);
  template <class Access>
  [[nodiscard]] static std::span<const Access> run(const Runs<Access>& runs, uint16_t tile);
  template <class Access>
  [[nodiscard]] static std::span<const Access> run_past(const Runs<Access>& runs, uint16_t tile,
                                                        uint32_t cycle);

  Runs<SendAccess> sends_;
  Runs<ReceiveAccess> receives_;
};

}  // namespace vexa
