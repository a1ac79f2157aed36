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

/// Groups and messages encoded up to a checkpoint (rows + events): strictly
/// increasing along an encoding's checkpoints, 1 or 2 per checkpoint.
[[nodiscard]] inline uint32_t checkpoint_progress(const Checkpoint& c) {
  return c.sender_index + c.event_index;
}

/// An encoding keeps the first checkpoint of every stretch of this much
/// progress, and every checkpoint from the first of its final stretch of
/// `kFinalCheckpointStretch` on (all of them while none begins such a
/// stretch): resuming from an earlier checkpoint gives the same words, and a
/// tile's checkpoints are a large part of a big phase's memory. Most changes
/// land near the end of a tile's program, so they resume from the checkpoint
/// just before them; one further back re-encodes at most a stretch more.
inline constexpr uint32_t kCheckpointStretch = 32;

/// The progress of the stretches whose last one an encoding keeps whole.
/// Half a stretch: on large phases it saves nearly all that keeping a whole
/// stretch does, and the lists stay as small.
inline constexpr uint32_t kFinalCheckpointStretch = 16;
static_assert(kCheckpointStretch % kFinalCheckpointStretch == 0,
              "the first checkpoint of a stretch begins a final stretch too");

/// Whether a checkpoint of progress `progress`, following one of progress
/// `before` (0: the start of the program), is the first of its stretch.
[[nodiscard]] inline bool begins_checkpoint_stretch(uint32_t before, uint32_t progress) {
  return before / kCheckpointStretch != progress / kCheckpointStretch;
}

/// As `begins_checkpoint_stretch`, for stretches of `kFinalCheckpointStretch`.
[[nodiscard]] inline bool begins_final_checkpoint_stretch(uint32_t before, uint32_t progress) {
  return before / kFinalCheckpointStretch != progress / kFinalCheckpointStretch;
}

/// A list index or word count as stored in a checkpoint.
[[nodiscard]] inline uint32_t checkpoint_index(size_t index) {
  return static_cast<uint32_t>(index);
}

}  // namespace vexa
