#pragma once
// The state both word encoders append to.

#include <cstddef>
#include <cstdint>

#include "exchange/checkpoint.h"
#include "fabric/instruction.h"
#include "support/small_vector.h"

namespace vexa {

/// Words an encoder state holds without allocating: a resumed encoding
/// usually re-encodes only the last few groups of a tile.
inline constexpr size_t kInlineEncodedWords = 32;

/// Checkpoints an encoder state holds without allocating.
inline constexpr size_t kInlineEncodedCheckpoints = 16;

/// Output of an encoding in progress: the words, the cycle at which the next
/// word will be issued, and the resume points recorded so far. A resumed
/// encoding holds only what it adds after the `word_base` words it keeps.
struct EncoderState {
  /// Words of the program before `words`, kept from an earlier encoding.
  size_t word_base = 0;
  /// The encoded words.
  SmallVector<InstructionWord, kInlineEncodedWords> words;
  /// Cycle at which the next word is issued (words before it have run).
  uint32_t cursor = 0;
  /// A checkpoint after every group of receive controls and every sender message.
  SmallVector<Checkpoint, kInlineEncodedCheckpoints> checkpoints;

  /// Index in the program of the next word.
  [[nodiscard]] size_t word_count() const { return word_base + words.size(); }
};

}  // namespace vexa
