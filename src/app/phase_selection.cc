/*
 * Filters the snapshot's phases by identifier, checking a request for duplicates and then for
 * missing identifiers before collecting matches; the result points into the snapshot, which must
 * outlive it unchanged.
 */
#include "app/phase_selection.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

namespace vexa {

std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> select_phases(
    const ExchangeScheduleSnapshot& snapshot, const std::vector<uint32_t>& phases) {
  std::vector<const ExchangeScheduleProblem*> selected;
  if (phases.empty()) {
    selected.reserve(snapshot.phases.size());
    for (const ExchangeScheduleProblem& problem : snapshot.phases) selected.push_back(&problem);
    return selected;
  }

  // Ordered, so that the smallest missing identifier is the one reported.
  const std::set<uint32_t> wanted(phases.begin(), phases.end());
  // The set drops repeats, so {4, 4} leaves one identifier against two requested.
  if (wanted.size() < phases.size())
    return std::unexpected(ErrorChain("--phase contains a duplicate phase ID"));
  std::unordered_set<uint32_t> present;
  present.reserve(snapshot.phases.size());
  for (const ExchangeScheduleProblem& problem : snapshot.phases) present.insert(problem.phase);
  for (uint32_t id : wanted)
    if (!present.contains(id))
      return std::unexpected(ErrorChain(fmt::format("snapshot does not contain phase {}", id)));

  selected.reserve(wanted.size());
  // Walking the snapshot rather than the request sets the order: asking for 7 then 3 yields first
  // whichever the snapshot holds first.
  for (const ExchangeScheduleProblem& problem : snapshot.phases)
    if (wanted.contains(problem.phase)) selected.push_back(&problem);
  return selected;
}

}  // namespace vexa
