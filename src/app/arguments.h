#pragma once
// The command line of `vexa-tests`: one snapshot path and seven options.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/version.h"

namespace vexa {

/// The program's one-line description.
inline constexpr const char* kDescription =
    "Replay and validate production exchange scheduling without VEXA hardware";

/// The parsed command line.
struct Arguments {
  /// Path of the snapshot file, exactly as typed.
  std::string snapshot;
  /// Phase identifiers of `--phase`, in command-line order; empty selects all.
  std::vector<uint32_t> phases;
  /// Untimed runs per selected phase.
  size_t warmup = 0;
  /// Timed runs per selected phase.
  size_t iterations = 1;
  /// Keep only the first Repeat iteration's sender address of every transfer.
  bool first_iteration_only = false;
  /// Compare ordinary with paired transfers.
  bool select_widths = false;
  /// Populate the recipe cache before timing, then measure replay.
  bool replay_cache = false;
  /// Logical tile whose decoded program is printed.
  std::optional<size_t> dump_tile;

  bool operator==(const Arguments&) const = default;
};

/// Parses `argv`. On a help or version request the text goes to `out` and the
/// error value is exit status 0; on a usage error the parser's message goes to
/// `err` and the error value is exit status 2.
[[nodiscard]] std::expected<Arguments, int> parse_arguments(int argc, const char* const* argv,
                                                            std::ostream& out, std::ostream& err);

}  // namespace vexa
