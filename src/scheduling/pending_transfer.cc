/*
 * Converts transfers between their snapshot form and the pending form used for scheduling, keeping
 * their order both ways. On the way in, the rule check supplies each pair partner, and the source
 * elements are computed from addresses and word count. The way back writes neither, since both are
 * derived.
 */
#include "scheduling/pending_transfer.h"

#include <algorithm>

#include "snapshot/transfer_rules.h"
#include "support/try.h"

namespace vexa {

void PendingTransfer::refresh_source_elements() {
  // Starting from empty lets a repeated call replace the old list instead of adding to it.
  source_elements.clear();
  for (uint32_t address : source_addresses)
    for_each_memory_element(address, words,
                            [&](ExchangeMemoryElement e) { source_elements.push_back(e); });
  // Each iteration's list is ascending already; iterations may interleave or repeat.
  std::sort(source_elements.begin(), source_elements.end());
  // `unique` drops only adjacent equals, so it relies on the sort: iterations reading elements 4,
  // 5 and 5, 6 give 4, 5, 5, 6, then 4, 5, 6.
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()),
                        source_elements.end());
}

std::vector<uint16_t> PendingTransfer::tiles() const {
  std::vector<uint16_t> out;
  // Two extra slots cover the source and a possible partner: three destinations give five tiles
  // with a partner, four without.
  out.reserve(destinations.size() + 2);
  for_each_tile([&](uint16_t tile) { out.push_back(tile); });
  return out;
}

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, uint16_t tile_count) {
  std::vector<PendingTransfer> out;
  out.reserve(problem.transfers.size());
  for (size_t index = 0; index < problem.transfers.size(); ++index) {
    const ExchangeScheduleTransfer& t = problem.transfers[index];
    // A failed check returns here, discarding the transfers already converted.
    VEXA_TRY(const std::optional<uint16_t>& partner,
             check_snapshot_transfer(problem.phase, index, t, tile_count));

    PendingTransfer& p = out.emplace_back();
    p.source = t.source;
    p.partner = partner;
    p.source_addresses = t.source_addresses;
    p.destinations.reserve(t.destinations.size());
    for (const ExchangeScheduleDestination& d : t.destinations)
      p.destinations.push_back({d.tile, d.address});
    p.words = t.words;
    p.width = t.width;
    // Must follow the assignments of `source_addresses` and `words`, which it reads.
    p.refresh_source_elements();
  }
  return out;
}

ExchangeScheduleProblem problem_from_pending(ExchangePhaseId phase,
                                             std::span<const PendingTransfer> transfers) {
  ExchangeScheduleProblem problem;
  problem.phase = phase;
  problem.transfers.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    ExchangeScheduleTransfer& transfer = problem.transfers.emplace_back();
    transfer.source = t.source;
    transfer.source_addresses = t.source_addresses;
    transfer.destinations.reserve(t.destinations.size());
    for (const PendingDestination& d : t.destinations)
      transfer.destinations.push_back({d.tile, d.address});
    transfer.words = t.words;
    transfer.width = t.width;
  }
  return problem;
}

}  // namespace vexa
