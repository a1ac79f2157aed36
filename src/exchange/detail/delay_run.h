#pragma once
// Waits longer than one Delay can express.

#include <cstdint>

#include "exchange/encoder_state.h"
#include "fabric/instruction.h"

namespace vexa {

/// Appends Delays covering `cycles` (full Delays of 0x80000 cycles, then the
/// remainder; nothing for 0) and advances the cursor by `cycles`.
inline void append_delay_run(EncoderState& state, uint32_t cycles) {
  state.cursor += cycles;
  for (; cycles > kMaximumDelay; cycles -= kMaximumDelay)
    state.words.push_back(delay_word(kMaximumDelay));
  if (cycles > 0) state.words.push_back(delay_word(cycles));
}

}  // namespace vexa
