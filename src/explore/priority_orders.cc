/*
 * Builds a transfer order greedily, simulating the schedule as it goes. Each round estimates a
 * start for every ready transfer from the tile state of the partial schedule, keeps those within a
 * slack of the earliest, and takes the one with the largest key. Appending it yields a finish
 * cycle that updates the tiles and its dependents, so every choice depends on the ones before.
 * Keys are fixed up front, optionally scaled by seeded noise.
 */
#include "explore/priority_orders.h"

#include <algorithm>

#include "scheduling/materialized_schedule.h"
#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/splitmix64.h"

namespace vexa {
namespace {

// Per transfer, the key `key` ranks by: larger first.
std::vector<uint64_t> rule_keys(const SchedulingProblem& problem, PriorityKey key) {
  const size_t n = problem.transfers.size();
  std::vector<uint64_t> out(n, 0);
  // Every edge runs from a smaller index to a larger one.
  for (size_t t = n; t-- > 0;) {
    const PendingTransfer& transfer = problem.transfers[t];
    const uint64_t work = transfer_work(transfer);
    if (key == PriorityKey::RemainingWork) {
      // The key is the heaviest chain of work from `t` onwards: works 3 -> 5 -> 2 give keys 10, 7
      // and 2. Walking indices downwards means `out[s]` is final here.
      uint64_t after = 0;
      for (size_t s : problem.successors[t]) after = std::max(after, out[s]);
      out[t] = saturating_add(work, after);
    } else {
      uint64_t tiles = 0;
      transfer.for_each_tile([&](uint16_t) { ++tiles; });
      out[t] = saturating_mul(work, tiles);
    }
  }
  return out;
}

// The earliest a ready transfer could start: its dependencies and the cycles
// its tiles are free from.
uint32_t estimated_start(const PendingTransfer& t, const MaterializedSchedule& schedule,
                         uint32_t dependency_ready) {
  // Used only to rank candidates; the finish passed to dependents comes from `append`.
  uint32_t start = std::max(dependency_ready, schedule.tile_ready[t.source].send);
  if (t.partner) start = std::max(start, schedule.tile_ready[*t.partner].send);
  for (const PendingDestination& d : t.destinations)
    start = std::max(start, schedule.tile_ready[d.tile].receive);
  return start;
}

// The rule's choice among candidates within the slack: the larger key, then
// the earlier start, then the smaller transfer.
struct Candidate {
  uint64_t key;
  uint32_t start;
  size_t transfer;
};
bool chosen_before(const Candidate& a, const Candidate& b) {
  if (a.key != b.key) return a.key > b.key;
  if (a.start != b.start) return a.start < b.start;
  return a.transfer < b.transfer;
}

}  // namespace

std::optional<std::vector<size_t>> priority_order(const PhaseInputs& phase, PriorityRule rule) {
  const SchedulingProblem& problem = phase.problem;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  MaterializedSchedule schedule(problem.tile_count, transfers);
  std::vector<LastTransfers> last(problem.tile_count);
  std::vector<uint64_t> key = rule_keys(problem, rule.key);
  if (rule.noise_percent != 0) {
    uint64_t state = rule.noise_seed;
    for (uint64_t& k : key) {
      // Fixed point with 1024 as one: 25 percent noise draws a factor from 1024 to 1280, so keys
      // only grow.
      const uint64_t factor =
          1024 + splitmix64(state) % (uint64_t{rule.noise_percent} * 1024 / 100 + 1);
      k = saturating_mul(k, factor);
    }
  }
  uint64_t total_work = 0;
  for (const PendingTransfer& t : transfers) total_work += transfer_work(t);
  // The mean is truncated before scaling: total 1000 over 3 transfers at 50 percent gives 333 * 50
  // / 100 = 166.
  const uint64_t slack = n == 0 ? 0 : total_work / n * rule.slack_percent / 100;

  std::vector<size_t> waiting(n);
  std::vector<uint32_t> dependency_ready(n, 0);
  std::vector<size_t> ready;
  for (size_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push_back(t);
  }
  std::vector<uint32_t> starts;
  std::vector<size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    starts.resize(ready.size());
    uint32_t earliest = 0xFFFFFFFFu;
    for (size_t i = 0; i < ready.size(); ++i) {
      starts[i] = estimated_start(transfers[ready[i]], schedule, dependency_ready[ready[i]]);
      earliest = std::min(earliest, starts[i]);
    }
    // Entry 0 may itself lie outside the slack; the first candidate inside it then replaces it
    // whatever its key.
    size_t pick = 0;
    for (size_t i = 0; i < ready.size(); ++i) {
      if (uint64_t{starts[i]} > uint64_t{earliest} + slack) continue;
      const Candidate c{key[ready[i]], starts[i], ready[i]};
      const Candidate best{key[ready[pick]], starts[pick], ready[pick]};
      if (uint64_t{starts[pick]} > uint64_t{earliest} + slack || chosen_before(c, best)) pick = i;
    }
    const size_t t = ready[pick];
    // Reordering `ready` cannot change later picks, since ties end at the transfer index.
    ready[pick] = ready.back();
    ready.pop_back();
    const LoweringResult<uint32_t> finish =
        schedule.append(phase, t, dependency_ready[t], EncodingValidation::Deferred, last);
    if (!finish) return std::nullopt;
    order.push_back(t);
    for (size_t s : problem.successors[t]) {
      dependency_ready[s] = std::max(dependency_ready[s], *finish);
      if (--waiting[s] == 0) ready.push_back(s);
    }
  }
  // A dependency cycle would leave transfers waiting forever and the order short.
  if (order.size() != n) return std::nullopt;
  return order;
}

}  // namespace vexa
