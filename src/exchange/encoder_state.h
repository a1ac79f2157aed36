#pragma once
// The state both word encoders append to.

#include <cstdint>

#include "exchange/checkpoint.h"
#include "exchange/chunks.h"
#include "fabric/instruction.h"

namespace vexa {

/// Output of an encoding in progress: the words, the cycle at which the next
/// word will be issued, and the resume points recorded so far.
struct EncoderState {
  /// The encoded words.
  Chunks<InstructionWord> words;
  /// Cycle at which the next word is issued (words before it have run).
  uint32_t cursor = 0;
  /// A checkpoint after every group of receive controls and every sender message.
  Chunks<Checkpoint> checkpoints;
};

}  // namespace vexa
