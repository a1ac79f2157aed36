#pragma once
// The command line of `vexa-explore`: the snapshot paths, the phases, how long
// and how wide to search, the scheduling options of vexa-tests, the files to
// write and the summary.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vexa {

/// The program's one-line description.
inline constexpr const char* kExploreDescription =
    "Bracket the best schedule of every exchange phase between lower bounds and a search";

/// The parsed command line of `vexa-explore`.
struct ExploreArguments {
  /// Paths of the snapshot files and folders, exactly as typed, in order.
  std::vector<std::string> snapshots;
  /// Phase identifiers of `--phase`, in command-line order; empty selects all.
  std::vector<uint32_t> phases;
  /// Search time per phase in seconds; the default when `evaluations` is unset.
  uint64_t seconds = 10;
  /// Search evaluations per phase (makes the result deterministic).
  std::optional<uint64_t> evaluations;
  /// Search threads; 0 means every hardware thread; at most `worker_limit`.
  size_t jobs = 0;
  uint64_t seed = 1;
  /// Compare ordinary with paired transfers, as vexa-tests --select-widths.
  bool select_widths = false;
  /// Keep only the first Repeat iteration's sender address of every transfer.
  bool first_iteration_only = false;
  /// Where to write the best orders.
  std::optional<std::string> order_out;
  /// Where to write the per-phase records as JSON Lines.
  std::optional<std::string> json;
  /// Print the summary per phase shape after the phases.
  bool summary = false;
  /// Where to write the summary as JSON Lines.
  std::optional<std::string> summary_json;

  bool operator==(const ExploreArguments&) const = default;
};

/// Parses `argv`. On a help or version request the text goes to `out` and the
/// error value is exit status 0; on a usage error (a `--jobs` count past
/// `check_worker_count` among them) the parser's message goes to `err` and the
/// error value is exit status 2.
std::expected<ExploreArguments, int> parse_explore_arguments(int argc, const char* const* argv,
                                                             std::ostream& out, std::ostream& err);

}  // namespace vexa
