/*
 * Boils explored phases down to counts and medians, grouped by phase shape and then over the whole
 * run, and prints the result as text lines or as JSON Lines. An exploration is first reduced to a
 * small record; grouping then works on pointers to those records, and one routine summarises a
 * shape's group and the full set alike. Both printers read the same finished summary and derive
 * the proven-optimal percentage and the found-by list while printing, so the two outputs carry the
 * same numbers.
 */
#include "explore/corpus_summary.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "explore/exploration_report.h"
#include "explore/json_text.h"

namespace vexa {
namespace {

// The order of a pattern's found-by counts: most phases first, then by name.
[[nodiscard]] bool more_phases_then_name(const FoundByCount& a, const FoundByCount& b) {
  if (a.phases != b.phases) return a.phases > b.phases;
  return a.name < b.name;
}

[[nodiscard]] PatternSummary summarize_pattern(std::string pattern,
                                               const std::vector<const SummarizedPhase*>& phases) {
  PatternSummary s;
  s.pattern = std::move(pattern);
  s.phases = phases.size();
  std::vector<double> improvements, gaps;
  std::map<std::string, size_t> found_by;
  for (const SummarizedPhase* p : phases) {
    improvements.push_back(p->improvement_percent);
    gaps.push_back(p->optimality_gap_percent);
    if (p->improvement_percent > 0) ++s.improved_phases;
    if (p->proven_optimal) ++s.proven_optimal_phases;
    // A name not seen before starts at 0, so every phase adds exactly one and the counts sum to
    // the number of phases.
    ++found_by[p->found_by];
  }
  // The median reorders its argument, so each vector is handed over rather than copied; neither is
  // read again.
  s.median_improvement_percent = median(std::move(improvements));
  s.median_optimality_gap_percent = median(std::move(gaps));
  for (const auto& [name, count] : found_by) s.found_by.push_back({name, count});
  // The names were map keys and are therefore distinct, so no two entries compare equal and the
  // unstable sort has only one possible result.
  std::sort(s.found_by.begin(), s.found_by.end(), more_phases_then_name);
  return s;
}

[[nodiscard]] double proven_optimal_percent(const PatternSummary& s) {
  // The "all" pattern of a run without phases gets here; dividing would print a NaN, which JSON
  // cannot hold.
  if (s.phases == 0) return 0;
  return 100.0 * static_cast<double>(s.proven_optimal_phases) / static_cast<double>(s.phases);
}

[[nodiscard]] std::string found_by_text(const PatternSummary& s) {
  // Empty only for a pattern without phases, as each phase counts towards some name.
  if (s.found_by.empty()) return "none";
  std::string text;
  for (const FoundByCount& f : s.found_by)
    text += fmt::format("{}{}:{}", text.empty() ? "" : ",", f.name, f.phases);
  return text;
}

[[nodiscard]] std::string found_by_array(const PatternSummary& s) {
  std::string text;
  for (const FoundByCount& f : s.found_by)
    text += fmt::format("{}{{\"name\":{},\"phases\":{}}}", text.empty() ? "" : ",",
                        json_string(f.name), f.phases);
  return "[" + text + "]";
}

}  // namespace

SummarizedPhase summarized_phase(PhaseShape shape, const PhaseExploration& explored) {
  // Filled by position: the two percentages are both doubles, so swapping them would still
  // compile.
  return {shape, improvement_percent(explored.production.horizon, explored.best.horizon),
          optimality_gap_percent(explored.best.horizon, explored.bounds.best.cycles),
          proven_optimal(explored), explored.found_by};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  // For an even count this is the upper of the two middle positions: 2 for four values.
  const size_t middle = values.size() / 2;
  // Puts at the middle position the value a full sort would put there, with nothing larger before
  // it, without sorting the rest.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  // The lower middle value is the largest of those before the middle. For 4, 1, 3, 2 the upper is
  // 3 and the lower 2, giving 2.5.
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

CorpusSummary summarize_corpus(std::span<const SummarizedPhase> phases, size_t snapshots,
                               size_t failed_snapshots) {
  CorpusSummary summary{snapshots, failed_snapshots, {}};
  // Pointers into the caller's span, used only within this call.
  std::vector<const SummarizedPhase*> all;
  for (const SummarizedPhase& p : phases) all.push_back(&p);
  // One pass per shape gives the patterns the order of the shape list, whatever the order of the
  // phases.
  for (const PhaseShape shape : kAllPhaseShapes) {
    std::vector<const SummarizedPhase*> of_shape;
    for (const SummarizedPhase* p : all)
      if (p->shape == shape) of_shape.push_back(p);
    if (!of_shape.empty())
      summary.patterns.push_back(summarize_pattern(std::string(phase_shape_name(shape)), of_shape));
  }
  // Added even when there are no phases, so the output has at least one pattern line.
  summary.patterns.push_back(summarize_pattern("all", all));
  return summary;
}

std::string summary_lines(const CorpusSummary& summary) {
  std::string out =
      fmt::format("snapshots={} failedSnapshots={}\n", summary.snapshots, summary.failed_snapshots);
  for (const PatternSummary& s : summary.patterns)
    out += fmt::format(
        "pattern={} phases={} improvedPhases={} medianImprovementPercent={:.2f} "
        "medianOptimalityGapPercent={:.2f} provenOptimalPhases={} provenOptimalPercent={:.2f} "
        "foundBy={}\n",
        s.pattern, s.phases, s.improved_phases, s.median_improvement_percent,
        s.median_optimality_gap_percent, s.proven_optimal_phases, proven_optimal_percent(s),
        found_by_text(s));
  return out;
}

std::string summary_records(const CorpusSummary& summary) {
  std::string out = fmt::format("{{\"snapshots\":{},\"failed_snapshots\":{}}}\n", summary.snapshots,
                                summary.failed_snapshots);
  for (const PatternSummary& s : summary.patterns)
    out += fmt::format(
        "{{\"pattern\":{},\"phases\":{},\"improved_phases\":{},"
        "\"median_improvement_percent\":{:.2f},\"median_optimality_gap_percent\":{:.2f},"
        "\"proven_optimal_phases\":{},\"proven_optimal_percent\":{:.2f},\"found_by\":{}}}\n",
        json_string(s.pattern), s.phases, s.improved_phases, s.median_improvement_percent,
        s.median_optimality_gap_percent, s.proven_optimal_phases, proven_optimal_percent(s),
        found_by_array(s));
  return out;
}

}  // namespace vexa
