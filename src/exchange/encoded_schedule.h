#pragma once
// A tile's encoded exchange program, kept so that a later encoding of the
// changed tile can resume from it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "exchange/checkpoint.h"
#include "exchange/chunks.h"
#include "fabric/instruction.h"

namespace vexa {

/// The words of a tile program (ending with Return) and the checkpoints
/// recorded while encoding them. Shared by reference counting and never
/// modified while shared: only a tile holding the one reference to its
/// cached encoding extends it in place.
struct EncodedSchedule {
  /// Resume points, in encoding order: the first of every stretch of
  /// `kCheckpointStretch` progress and every one from the first of the final
  /// stretch of `kFinalCheckpointStretch` on (see checkpoint.h).
  Chunks<Checkpoint> checkpoints;
  /// The program words.
  Chunks<InstructionWord> words;
  /// Same checkpoints and words (storage sharing does not matter).
  bool operator==(const EncodedSchedule&) const = default;
};

/// An earlier encoding of a tile and how much of the tile's lists is unchanged
/// since it was made.
struct PreviousEncoding {
  /// The earlier encoding.
  std::shared_ptr<const EncodedSchedule> encoding;
  /// Leading sender rows identical to that state.
  size_t unchanged_rows = 0;
  /// Leading receive events identical to that state.
  size_t unchanged_events = 0;
};

}  // namespace vexa
