#pragma once
// The dependency model of one phase: which transfers must be placed before
// which, from overlapping reads and writes on each tile, and every tile's
// endpoint work.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scheduling/pending_transfer.h"

namespace vexa {

/// Dependencies and endpoint work of a phase. Every edge (a, b) has a < b.
/// Indices of transfers a transfer depends on or that depend on it,
/// ascending. 32 bits each: a phase has fewer than 2^32 transfers, and a
/// large phase has close to a million dependencies.
using DependencyList = std::vector<uint32_t>;

struct SchedulingProblem {
  /// Per transfer: the transfers that must be placed before it, ascending.
  std::vector<DependencyList> predecessors;
  /// Per transfer: the transfers that depend on it, ascending.
  std::vector<DependencyList> successors;
  /// Per tile: the work of every transfer, once per occurrence among its tiles.
  std::vector<uint64_t> tile_work;
  /// The phase's pending transfers (not owned; must outlive the problem).
  std::span<const PendingTransfer> transfers;
  uint16_t tile_count = 0;

  SchedulingProblem() = default;
  /// Builds the model; every tile of every transfer is below `tile_count`.
  SchedulingProblem(std::span<const PendingTransfer> transfers, uint16_t tile_count);
};

}  // namespace vexa
