#pragma once
// The traffic shape of a phase, read from its transfers alone: a snapshot
// names no pattern, and the summary over a corpus groups its phases by shape.

#include <cstdint>
#include <string_view>

#include "snapshot/lowering_error.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// How the transfers of a phase are shaped, named as the snapshot generator
/// names the patterns it makes; `Mixed` is every phase of no single shape.
enum class PhaseShape : uint8_t {
  PointToPoint,  // single destinations, no tile sends or receives twice
  Shift,         // point-to-point, every destination the same tile distance on
  Gather,        // single destinations, fewer receiving tiles than sending ones
  Scatter,       // single destinations, fewer sending tiles than receiving ones
  Broadcast,     // multicasts, each to one run of neighbouring tiles at one address
  Multicast,     // multicasts of any other kind
  Pairable,      // Word32 multicasts that qualify for paired sending
  Paired,        // Paired64 transfers only
  Hazards,       // a third or more of the transfers wait for an earlier one's memory
  Repeat,        // half or more of the transfers have several Repeat iterations
  Mixed,
};

/// Every shape, in declaration order (the order of the summary's lines).
inline constexpr PhaseShape kAllPhaseShapes[] = {
    PhaseShape::PointToPoint, PhaseShape::Shift,     PhaseShape::Gather,   PhaseShape::Scatter,
    PhaseShape::Broadcast,    PhaseShape::Multicast, PhaseShape::Pairable, PhaseShape::Paired,
    PhaseShape::Hazards,      PhaseShape::Repeat,    PhaseShape::Mixed,
};

/// The shape's name ("point-to-point", "shift", ...).
[[nodiscard]] std::string_view phase_shape_name(PhaseShape shape);

/// The shape of `problem` on `tile_count` tiles: the first that fits of
/// paired, pairable, repeat, hazards (memory dependencies as the scheduler
/// sees them), then by destinations: broadcast or multicast when every
/// transfer has several, shift, point-to-point, gather or scatter when every
/// transfer has one; else mixed. Fails as the scheduler's conversion of the
/// transfers fails.
[[nodiscard]] LoweringResult<PhaseShape> phase_shape(uint16_t tile_count,
                                                     const ExchangeScheduleProblem& problem);

}  // namespace vexa
