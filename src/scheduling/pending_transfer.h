#pragma once
// A transfer of a phase ready to be ordered and placed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fabric/memory_element.h"
#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// One destination of a pending transfer.
struct PendingDestination {
  uint16_t tile = 0;
  uint32_t address = 0;
  bool operator==(const PendingDestination&) const = default;
};

/// One transfer of the phase, ready to be ordered and placed.
struct PendingTransfer {
  uint16_t source = 0;
  /// Pair partner of the source, for `Paired64` only.
  std::optional<uint16_t> partner;
  /// One address per Repeat iteration; never empty.
  std::vector<uint32_t> source_addresses;
  /// In snapshot order; never empty, no tile twice.
  std::vector<PendingDestination> destinations;
  uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  /// Elements read on the source in any Repeat iteration, ascending, no repeats.
  std::vector<ExchangeMemoryElement> source_elements;

  /// Recomputes `source_elements` from the source addresses and the word count.
  void refresh_source_elements();

  /// Calls `visit(tile)` for the source, the partner if any, then every
  /// destination tile in destination order.
  template <class Visit>
  void for_each_tile(Visit&& visit) const {
    visit(source);
    if (partner) visit(*partner);
    for (const PendingDestination& d : destinations) visit(d.tile);
  }

  /// The tiles in the order of `for_each_tile`.
  [[nodiscard]] std::vector<uint16_t> tiles() const;

  bool operator==(const PendingTransfer&) const = default;
};

/// Converts every transfer of `problem` (in order) by the snapshot transfer
/// rules; the first failing rule ends the conversion.
[[nodiscard]] LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, uint16_t tile_count);

/// The snapshot form of scheduled transfers: the problem as it was actually
/// scheduled (paired transfers appear as `Paired64` with their destinations).
[[nodiscard]] ExchangeScheduleProblem problem_from_pending(
    ExchangePhaseId phase, std::span<const PendingTransfer> transfers);

}  // namespace vexa
