#pragma once
// Where a schedule's critical path runs: from the transfer that ends last,
// back through whatever held each transfer's offset where it is (the channel
// or memory element that a transfer before it used last, or a dependency),
// the cycles between two transfers on the path counted to what linked them.

#include <cstdint>
#include <span>
#include <string_view>

#include "explore/placement_surrogate.h"

namespace vexa {

/// What held a transfer on the critical path back.
enum class CriticalKind : uint8_t { Send, Receive, Memory, Dependency };

/// The name of a kind as the explorer prints it: send, receive, memory, dependency.
[[nodiscard]] std::string_view critical_kind_name(CriticalKind kind);

/// The resource the critical path spends most of its cycles on.
struct CriticalResource {
  CriticalKind kind = CriticalKind::Receive;
  /// The tile of the channel or element; of the dependent transfer's source
  /// for a dependency.
  uint16_t tile = 0;
  /// Its cycles on the path, in percent of the horizon.
  double share_percent = 0;
  /// False for a phase without transfers.
  bool found = false;
  bool operator==(const CriticalResource&) const = default;
};

/// The critical resource of the schedule that places every transfer of
/// `model` at `offsets`, with horizon `horizon`. Of the links into a
/// transfer the one with the smallest gap holds it back (ties: dependencies,
/// receive streams, send channels, memory, then the smaller tile); of
/// resources with equal cycles the first in kind order, then tile, wins.
[[nodiscard]] CriticalResource critical_resource(const SurrogateModel& model,
                                                 std::span<const uint32_t> offsets,
                                                 uint32_t horizon);

}  // namespace vexa
