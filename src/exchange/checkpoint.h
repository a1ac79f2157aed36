#pragma once
// A resume point of a tile program encoding.

#include <cstddef>
#include <cstdint>

namespace vexa {

/// The encoder state after one encoded group of receive events or one sender
/// message; a later encoding of changed lists may resume from it. Indices are
/// 32 bits: a tile's lists and program stay far below that, and every tile
/// keeps one checkpoint per group, so their size is a good part of a large
/// phase's memory.
struct Checkpoint {
  /// The group was a PicPair send (its length depended on `limit`).
  bool pair = false;
  /// The last cycle the group's PicPair send could use; meaningful only for pairs.
  uint32_t limit = 0;
  /// Number of sender rows fully encoded.
  uint32_t sender_index = 0;
  /// Number of receive events encoded.
  uint32_t event_index = 0;
  /// Number of words encoded.
  uint32_t word_len = 0;
  /// The cursor: cycle at which the next word will be issued.
  uint32_t cycle = 0;
  bool operator==(const Checkpoint&) const = default;
};

/// A list index or word count as stored in a checkpoint.
[[nodiscard]] inline uint32_t checkpoint_index(size_t index) {
  return static_cast<uint32_t>(index);
}

}  // namespace vexa
