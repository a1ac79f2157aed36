#pragma once
// A sender row placed in a tile program.

#include <cstdint>

#include "fabric/instruction.h"

namespace vexa {

/// An instruction row with the cycles at which its payload starts and ends.
/// Its payload is the sum of the words of its Explicit and Offset sends; one
/// Explicit send carries the source address and the send control.
struct ScheduledSenderRow {
  /// The transfer's sender row (Sync 3, Delays, sends, Return).
  InstructionRow row{};
  /// Cycle at which the payload starts.
  uint32_t offset = 0;
  /// Cycle at which the payload finishes.
  uint32_t end = 0;
  bool operator==(const ScheduledSenderRow&) const = default;
};

}  // namespace vexa
