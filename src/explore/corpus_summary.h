#pragma once
// The summary of a run over many phases, for the scheduler's developers: per
// phase shape, how much the search improved on production, how far the best
// schedules may still be from the optimum, how many are proven optimal, and
// which start rule or move found the best schedules.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "explore/phase_exploration.h"
#include "explore/phase_shape.h"

namespace vexa {

/// One explored phase as the summary counts it.
struct SummarizedPhase {
  PhaseShape shape = PhaseShape::Mixed;
  double improvement_percent = 0;
  double optimality_gap_percent = 0;
  bool proven_optimal = false;
  /// The start rule or move that produced the best schedule.
  std::string found_by;
  bool operator==(const SummarizedPhase&) const = default;
};

/// What the summary counts of `explored`, a phase of `shape`: the numbers its
/// summary line reports.
[[nodiscard]] SummarizedPhase summarized_phase(PhaseShape shape, const PhaseExploration& explored);

/// How many phases' best schedules one start rule or move produced.
struct FoundByCount {
  std::string name;
  size_t phases = 0;
  bool operator==(const FoundByCount&) const = default;
};

/// The phases of one shape, or of the whole run, summarised.
struct PatternSummary {
  /// The shape's name, or "all".
  std::string pattern;
  size_t phases = 0;
  /// Phases whose best schedule is shorter than production's.
  size_t improved_phases = 0;
  double median_improvement_percent = 0;
  double median_optimality_gap_percent = 0;
  size_t proven_optimal_phases = 0;
  /// Every start rule or move that produced a best schedule, most phases first.
  std::vector<FoundByCount> found_by;
  bool operator==(const PatternSummary&) const = default;
};

/// The summary of a run.
struct CorpusSummary {
  /// Snapshots the run was given, and those of them that failed.
  size_t snapshots = 0;
  size_t failed_snapshots = 0;
  /// One per shape that occurs, in `kAllPhaseShapes` order, then "all".
  std::vector<PatternSummary> patterns;
  bool operator==(const CorpusSummary&) const = default;
};

/// The median of `values`: the middle one, or the mean of the two middle
/// ones for an even count; 0 for none.
[[nodiscard]] double median(std::vector<double> values);

/// Summarises `phases`, explored from `snapshots` snapshots of which
/// `failed_snapshots` failed.
[[nodiscard]] CorpusSummary summarize_corpus(std::span<const SummarizedPhase> phases,
                                             size_t snapshots, size_t failed_snapshots);

/// The summary as lines (each with its newline): "snapshots=N
/// failedSnapshots=F", then per pattern "pattern=NAME phases=N improvedPhases=N
/// medianImprovementPercent=X medianOptimalityGapPercent=X
/// provenOptimalPhases=N provenOptimalPercent=X foundBy=NAME:N,NAME:N" (or
/// "foundBy=none" for no phase).
[[nodiscard]] std::string summary_lines(const CorpusSummary& summary);

/// The summary as JSON Lines (each with its newline): {"snapshots": N,
/// "failed_snapshots": F}, then one record per pattern line with the same
/// numbers, "found_by" an array of {"name", "phases"} objects.
[[nodiscard]] std::string summary_records(const CorpusSummary& summary);

}  // namespace vexa
