#pragma once
// The command line of `vexa-timeline`: one snapshot path, the phase to draw,
// the two scheduling options that change the schedule, and the output file.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

namespace vexa {

/// The program's one-line description.
inline constexpr const char* kTimelineDescription =
    "Write an interactive HTML timeline of one scheduled exchange phase";

/// The parsed command line of `vexa-timeline`.
struct TimelineArguments {
  /// Path of the snapshot file, exactly as typed.
  std::string snapshot;
  /// The phase to schedule and draw.
  uint32_t phase = 0;
  /// Schedule through the recipe cache with the comparison of ordinary and
  /// paired transfers, as `vexa-tests --select-widths` does.
  bool select_widths = false;
  /// Keep only the first Repeat iteration's sender address of every transfer.
  bool first_iteration_only = false;
  /// Path of the HTML file to write.
  std::string output;
  /// An order file of `vexa-explore --order-out`: draw the schedule of that
  /// phase's order instead of the production schedule.
  std::optional<std::string> order;

  bool operator==(const TimelineArguments&) const = default;
};

/// Parses `argv`. On a help or version request the text goes to `out` and the
/// error value is exit status 0; on a usage error the parser's message goes to
/// `err` and the error value is exit status 2.
[[nodiscard]] std::expected<TimelineArguments, int> parse_timeline_arguments(
    int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vexa
