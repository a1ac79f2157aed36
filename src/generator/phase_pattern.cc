/*
 * Maps traffic patterns to their command-line spellings and back. The spellings are written once,
 * in the switch; lookup, name listing and the parser's error text derive from it by walking
 * kAllPhasePatterns. A new pattern therefore needs both a case and an entry in that array.
 */
#include "generator/phase_pattern.h"

#include <fmt/format.h>

namespace vexa {

std::string_view phase_pattern_name(PhasePattern pattern) {
  switch (pattern) {
    case PhasePattern::PointToPoint:
      return "point-to-point";
    case PhasePattern::Shift:
      return "shift";
    case PhasePattern::Gather:
      return "gather";
    case PhasePattern::Scatter:
      return "scatter";
    case PhasePattern::Broadcast:
      return "broadcast";
    case PhasePattern::Multicast:
      return "multicast";
    case PhasePattern::Pairable:
      return "pairable";
    case PhasePattern::Paired:
      return "paired";
    case PhasePattern::Hazards:
      return "hazards";
    case PhasePattern::Repeat:
      return "repeat";
    case PhasePattern::Mixed:
      return "mixed";
  }
  // Reached only by a value that is no enumerator; without a default label, compilers can warn
  // about a missing case.
  return "mixed";
}

std::optional<PhasePattern> phase_pattern_from_name(std::string_view name) {
  for (PhasePattern pattern : kAllPhasePatterns)
    if (phase_pattern_name(pattern) == name) return pattern;
  return std::nullopt;
}

std::string phase_pattern_names() {
  std::string names;
  for (PhasePattern pattern : kAllPhasePatterns) {
    if (!names.empty()) names += ", ";
    names += phase_pattern_name(pattern);
  }
  return names;
}

std::expected<std::vector<PhasePattern>, std::string> parse_phase_patterns(std::string_view list) {
  std::vector<PhasePattern> patterns;
  size_t at = 0;
  while (true) {
    const size_t comma = list.find(',', at);
    // For "shift,gather" the comma is at 5, so the next entry starts at 6. After a trailing comma
    // `at` equals the size, which substr accepts, and the empty entry is rejected as unknown.
    const std::string_view name =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const std::optional<PhasePattern> pattern = phase_pattern_from_name(name);
    if (!pattern)
      return std::unexpected(
          fmt::format("unknown pattern \"{}\" (expected a comma-separated list of: {})", name,
                      phase_pattern_names()));
    // Order and duplicates are kept: generate_snapshot cycles through the list, so a repeated name
    // gets more phases.
    patterns.push_back(*pattern);
    if (comma == std::string_view::npos) return patterns;
    at = comma + 1;
  }
}

}  // namespace vexa
