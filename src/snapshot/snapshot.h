#pragma once
// The exchange schedule snapshot: every physical exchange phase of one compiled
// model with the transfers it must perform. Plain values, read once.

#include <cstdint>
#include <vector>

#include "fabric/c600.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// Identifier of a physical exchange phase, unique within a snapshot.
using ExchangePhaseId = uint32_t;

/// The only snapshot format version this system reads.
inline constexpr uint32_t kSnapshotSchemaVersion = 3;

/// Item width of a payload. The numeric value is the width code.
enum class ExchangeItemWidth : uint8_t {
  Word32 = 0,    // 32-bit items; addresses multiples of 4
  Paired64 = 1,  // 64-bit items over a tile pair; addresses multiples of 8
};

/// One receiving tile and where the payload lands there.
struct ExchangeScheduleDestination {
  uint16_t tile = 0;
  uint32_t address = 0;
  bool operator==(const ExchangeScheduleDestination&) const = default;
};

/// One transfer of a phase; identified by its position in the phase.
struct ExchangeScheduleTransfer {
  uint16_t source = 0;
  /// One address per Repeat iteration, first iteration first.
  std::vector<uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  bool operator==(const ExchangeScheduleTransfer&) const = default;
};

/// One physical exchange phase.
struct ExchangeScheduleProblem {
  ExchangePhaseId phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;
  bool operator==(const ExchangeScheduleProblem&) const = default;
};

/// The root record of a snapshot file.
struct ExchangeScheduleSnapshot {
  uint32_t schema_version = 0;
  uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  /// Checks the version, the tile count, then every problem in file order
  /// (its phase is new, then each transfer by the shared transfer rules) and
  /// returns the first failure. Changes nothing.
  [[nodiscard]] LoweringResult<void> validate() const;

  bool operator==(const ExchangeScheduleSnapshot&) const = default;
};

}  // namespace vexa
