#pragma once
// The command line of `vexa-bench`: one subcommand and its options, long
// forms only (and -o for the output file).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/instruction_counter.h"
#include "bench/shard.h"

namespace vexa {

/// Whether a run shows its progress on a terminal.
enum class ProgressDisplay { Shown, Quiet };

/// Rounds of a run when --rounds is not given (fewer when there are fewer
/// timed runs per phase).
inline constexpr size_t kDefaultRounds = 5;

/// `vexa-bench run`.
struct RunOptions {
  /// Snapshot files and folders, as typed.
  std::vector<std::string> paths;
  /// The result file.
  std::string output;
  /// vexa-tests option lists, in command-line order; {""} when none was given.
  std::vector<std::string> option_sets;
  size_t warmup = 1;
  size_t iterations = 10;
  /// Rounds the timed runs of every phase are spread over: default
  /// min(iterations, kDefaultRounds), at most `iterations`.
  size_t rounds = 1;
  /// Where each timed run's instructions are counted from.
  InstructionSource counter = InstructionSource::None;
  /// Phase IDs to run; empty runs every phase.
  std::vector<uint32_t> phases;
  /// Snapshots benchmarked at the same time, each on its own thread.
  size_t jobs = 1;
  /// The part of the corpus this run covers; none for all of it.
  std::optional<Shard> shard;
  ProgressDisplay progress = ProgressDisplay::Shown;
  /// Name under which the result file is also stored as a baseline.
  std::optional<std::string> save_baseline;
  /// The whole command line, for the header.
  std::vector<std::string> command;
};

/// `vexa-bench merge`.
struct MergeOptions {
  std::vector<std::string> shards;
  std::string output;
};

/// `vexa-bench list`.
struct ListOptions {
  std::vector<std::string> paths;
};

/// `vexa-bench baselines`.
struct BaselinesOptions {};

/// `vexa-bench compare`, `ab`, `history` and `bisect`: the comparison
/// script's own command line, passed on.
struct ScriptOptions {
  /// "compare", "ab", "history" or "bisect".
  std::string command;
  /// Everything after the subcommand, `--baseline NAME` taken out.
  std::vector<std::string> arguments;
  /// The stored baselines that stand for BASE and then NEW (compare only; at most two).
  std::vector<std::string> baselines;
};

/// One parsed command line.
using BenchCommand =
    std::variant<RunOptions, MergeOptions, ListOptions, BaselinesOptions, ScriptOptions>;

/// True when `name` is a valid baseline name: letters, digits, '.', '_' and
/// '-', not empty and neither "." nor "..".
[[nodiscard]] bool valid_baseline_name(const std::string& name);

/// Parses `argv`. On a help or version request the text goes to `out` and the
/// error value is exit status 0; on a usage error a message goes to `err` and
/// the error value is exit status 2.
[[nodiscard]] std::expected<BenchCommand, int> parse_bench_arguments(int argc,
                                                                     const char* const* argv,
                                                                     std::ostream& out,
                                                                     std::ostream& err);

}  // namespace vexa
