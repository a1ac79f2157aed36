#pragma once
// How an explored phase is reported: bound lines and the summary line on
// standard output, a JSON Lines record, and the best order as JSON.

#include <span>
#include <string>

#include "explore/phase_exploration.h"

namespace vexa {

/// One "phase=… bound=… cycles=…" line per bound, each with its newline; a
/// bound that reached a limit ends in " limit=WORD" (`bound_limit_name`).
std::string bound_lines(const PhaseExploration& e);

/// Whether the best schedule of `e` is proven optimal: it meets the strongest bound.
[[nodiscard]] bool proven_optimal(const PhaseExploration& e);

/// The summary line of a phase (with its newline).
std::string exploration_line(const PhaseExploration& e);

/// The line naming the resource the best schedule's critical path runs
/// through most, "phase=… criticalResource=KIND:TILE criticalShare=…" (with
/// its newline); "criticalResource=none" for a phase without transfers.
std::string critical_line(const PhaseExploration& e);

/// The phase's JSON Lines record (without a newline).
std::string exploration_record(const PhaseExploration& e);

/// The best orders as JSON: one object {"phase": ID, "order": [...]} for one
/// phase, an array of such objects for several (with a final newline).
std::string order_document(std::span<const PhaseExploration> explored);

}  // namespace vexa
