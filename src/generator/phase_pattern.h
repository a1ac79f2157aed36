#pragma once
// The traffic patterns the snapshot generator can give a phase, with their
// command-line names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

/// How the transfers of one generated phase are shaped.
enum class PhasePattern : uint8_t {
  PointToPoint,  // a random permutation: every receiver once, one destination each
  Shift,         // tile i sends to tile i + k (mod the tile count)
  Gather,        // many senders, one single-destination transfer each, into one root
  Scatter,       // a few roots send their own slice to every member of a group
  Broadcast,     // one source to a block of 2..64 tiles, one address everywhere
  Multicast,     // one source to 2..64 scattered tiles, an address per tile
  Pairable,      // Word32 multicasts that qualify for paired 64-bit sending
  Paired,        // Paired64 multicasts to whole tile pairs
  Hazards,       // read after write, write after read, write after write, chains
  Repeat,        // several Repeat iterations, with hazards on later iterations
  Mixed,         // a compiled model's mix: mostly small, some large, some of everything
};

/// Every pattern, in declaration order.
inline constexpr PhasePattern kAllPhasePatterns[] = {
    PhasePattern::PointToPoint, PhasePattern::Shift,     PhasePattern::Gather,
    PhasePattern::Scatter,      PhasePattern::Broadcast, PhasePattern::Multicast,
    PhasePattern::Pairable,     PhasePattern::Paired,    PhasePattern::Hazards,
    PhasePattern::Repeat,       PhasePattern::Mixed,
};

/// The command-line name ("point-to-point", "shift", ...).
[[nodiscard]] std::string_view phase_pattern_name(PhasePattern pattern);

/// The pattern called `name`, or nothing.
[[nodiscard]] std::optional<PhasePattern> phase_pattern_from_name(std::string_view name);

/// Parses a comma-separated list of pattern names, or returns the message
/// naming the first unknown entry and the accepted names.
[[nodiscard]] std::expected<std::vector<PhasePattern>, std::string> parse_phase_patterns(
    std::string_view list);

/// Every accepted name, comma separated, for help and error texts.
[[nodiscard]] std::string phase_pattern_names();

}  // namespace vexa
