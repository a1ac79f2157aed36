#pragma once
// A resume point of a tile program encoding.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// The encoder state after one encoded group of receive events or one sender
/// message; a later encoding of changed lists may resume from it.
struct Checkpoint {
  /// The group was a PicPair send (its length depended on `limit`).
  bool pair = false;
  /// The last cycle the group's PicPair send could use; meaningful only for pairs.
  uint32_t limit = 0;
  /// Number of sender rows fully encoded.
  size_t sender_index = 0;
  /// Number of receive events encoded.
  size_t event_index = 0;
  /// Number of words encoded.
  size_t word_len = 0;
  /// The cursor: cycle at which the next word will be issued.
  uint32_t cycle = 0;
  bool operator==(const Checkpoint&) const = default;
};

}  // namespace vexa
