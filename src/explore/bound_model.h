#pragma once
// What every schedule of a phase must respect, as the lower bounds read it:
// each transfer's fixed cycles relative to its offset, the dependency edges,
// and the resources that hold one transfer at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "explore/transfer_timing.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"

namespace vexa {

/// A resource that never holds two transfers at once.
enum class ResourceKind : uint8_t {
  /// A tile's send channel: its own payloads, and the transfers paired through
  /// it as partner from their offset to their horizon.
  SendChannel,
  /// A tile's receive stream: the [pointer, ready) intervals of its receives.
  ReceiveChannel,
  /// One memory element of a tile: sends reading it and receives writing it.
  MemoryElement,
};

/// Which side of a transfer uses a resource.
enum class UseRole : uint8_t { Send, Receive };

/// One transfer's use of a resource, in cycles relative to its offset.
struct ResourceUse {
  size_t transfer = 0;
  UseRole role = UseRole::Send;
  /// The busy interval [start, end): no other use of the resource overlaps it.
  uint32_t start = 0;
  uint32_t end = 0;
  /// On a memory element: the access lasts [start, hold_end), and no access
  /// of the other role overlaps it. Elsewhere equal to `end`.
  uint32_t hold_end = 0;
  bool operator==(const ResourceUse&) const = default;
};

/// One resource and every use of it; no transfer uses it twice.
struct Resource {
  ResourceKind kind = ResourceKind::SendChannel;
  uint16_t tile = 0;
  std::vector<ResourceUse> uses;
  bool operator==(const Resource&) const = default;
};

/// The phase as the bounds see it.
struct BoundModel {
  std::vector<TransferTiming> timings;
  /// Per transfer, its source tile.
  std::vector<uint16_t> sources;
  /// Per transfer, the transfers it depends on (every edge (a, b) has a < b).
  std::vector<std::vector<size_t>> predecessors;
  /// Per transfer, the transfers that depend on it.
  std::vector<std::vector<size_t>> successors;
  /// Resources with at least one use.
  std::vector<Resource> resources;
  /// The phase's endpoint work bound, as the scheduler reports it.
  uint32_t endpoint = 0;
  /// Every transfer has one destination and no partner, and no tile sends or
  /// receives twice: the phase is a partial permutation of tiles.
  bool permutation = false;
};

/// The model of a phase: `timings` from `transfer_timings`, the dependency
/// edges of `problem`, and the resources of `transfers`.
BoundModel bound_model(const SchedulingProblem& problem, std::span<const PendingTransfer> transfers,
                       std::vector<TransferTiming> timings);

/// The delay d with offset(b) >= offset(a) + d whenever `a` uses the resource
/// before `b` (on memory elements the access of one role must end before the
/// other role's begins).
int64_t use_delay(ResourceKind kind, const ResourceUse& a, const ResourceUse& b);

}  // namespace vexa
