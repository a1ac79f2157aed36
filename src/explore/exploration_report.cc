/*
 * Formats the result of exploring a phase as key=value lines, a JSON record and a JSON order. The
 * functions build and return strings and write nothing themselves. The summary line and the JSON
 * record derive their figures through the same helpers, so a figure changed in one has to change
 * in the other for the two to agree.
 */
#include "explore/exploration_report.h"

#include <fmt/format.h>

#include "result/row_fingerprint.h"

namespace vexa {
namespace {

// Doubled braces are fmt's escape for literal ones: phase 3 with order 2, 0, 1 gives {"phase": 3,
// "order": [2, 0, 1]}.
std::string order_object(const PhaseExploration& e) {
  return fmt::format("{{\"phase\": {}, \"order\": [{}]}}", e.phase, fmt::join(e.best_order, ", "));
}

}  // namespace

// By a bound the best schedule reaches, or by the exact search over every order.
bool proven_optimal(const PhaseExploration& e) {
  // No schedule can be shorter than a valid lower bound, so a horizon of 120 against a bound of
  // 120 settles it; at 121 only an exact search that ended Optimal does.
  return e.best.horizon <= e.bounds.best.cycles || e.exact == ExactSearchEnd::Optimal;
}

std::string bound_lines(const PhaseExploration& e) {
  std::string out;
  for (const PhaseBound& b : e.bounds.bounds) {
    out += fmt::format("phase={} bound={} cycles={}", e.phase, bound_kind_name(b.kind), b.cycles);
    // A bound computed in a reduced form says which limit it reached.
    if (b.limit != BoundLimit::None) out += fmt::format(" limit={}", bound_limit_name(b.limit));
    out += '\n';
  }
  return out;
}

std::string exploration_line(const PhaseExploration& e) {
  return fmt::format(
      "phase={} productionHorizonCycles={} bestHorizonCycles={} improvementPercent={:.2f} "
      "lowerBoundCycles={} lowerBoundKind={} optimalityGapPercent={:.2f} provenOptimal={} "
      "evaluations={} secondsToBest={:.3f} rowFingerprint={:016x} foundBy={}\n",
      e.phase, e.production.horizon, e.best.horizon,
      improvement_percent(e.production.horizon, e.best.horizon), e.bounds.best.cycles,
      bound_kind_name(e.bounds.best.kind),
      optimality_gap_percent(e.best.horizon, e.bounds.best.cycles),
      proven_optimal(e) ? "true" : "false", e.evaluations, e.seconds_to_best,
      row_fingerprint(e.best.programs), e.found_by);
}

std::string critical_line(const PhaseExploration& e) {
  if (!e.critical.found)
    return fmt::format("phase={} criticalResource=none criticalShare=0.00\n", e.phase);
  return fmt::format("phase={} criticalResource={}:{} criticalShare={:.2f}\n", e.phase,
                     critical_kind_name(e.critical.kind), e.critical.tile,
                     e.critical.share_percent);
}

std::string exploration_record(const PhaseExploration& e) {
  std::string bounds;
  // The comma goes before an entry and depends on the text so far, giving
  // "endpoint":10,"clique":30. The limit a bound reached is not recorded here.
  for (const PhaseBound& b : e.bounds.bounds)
    bounds +=
        fmt::format("{}\"{}\":{}", bounds.empty() ? "" : ",", bound_kind_name(b.kind), b.cycles);
  return fmt::format(
      "{{\"phase\":{},\"production_horizon_cycles\":{},\"best_horizon_cycles\":{},"
      "\"improvement_percent\":{:.2f},\"lower_bound_cycles\":{},\"lower_bound_kind\":\"{}\","
      "\"bounds\":{{{}}},\"optimality_gap_percent\":{:.2f},\"proven_optimal\":{},"
      "\"evaluations\":{},\"seconds_to_best\":{:.3f},\"row_fingerprint\":\"{:016x}\","
      "\"foundBy\":\"{}\"}}",
      e.phase, e.production.horizon, e.best.horizon,
      improvement_percent(e.production.horizon, e.best.horizon), e.bounds.best.cycles,
      bound_kind_name(e.bounds.best.kind), bounds,
      optimality_gap_percent(e.best.horizon, e.bounds.best.cycles),
      proven_optimal(e) ? "true" : "false", e.evaluations, e.seconds_to_best,
      row_fingerprint(e.best.programs), e.found_by);
}

std::string order_document(std::span<const PhaseExploration> explored) {
  if (explored.size() == 1) return order_object(explored.front()) + "\n";
  // An empty span gives [] on one line; otherwise each object starts its own line, with a comma
  // before all but the first so that none trails.
  std::string out = "[";
  for (size_t i = 0; i < explored.size(); ++i)
    out += fmt::format("{}\n  {}", i == 0 ? "" : ",", order_object(explored[i]));
  out += explored.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace vexa
