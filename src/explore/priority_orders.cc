#include "explore/priority_orders.h"

#include <functional>
#include <queue>
#include <utility>

#include "scheduling/transfer_work.h"
#include "support/checked.h"

namespace vexa {
namespace {

// Per transfer, the key `rule` ranks by: larger first.
std::vector<uint64_t> rule_keys(const SchedulingProblem& problem, PriorityRule rule) {
  const size_t n = problem.transfers.size();
  std::vector<uint64_t> key(n, 0);
  for (size_t t = n; t-- > 0;) {
    const PendingTransfer& transfer = problem.transfers[t];
    const uint64_t work = transfer_work(transfer);
    switch (rule) {
      case PriorityRule::RemainingWorkFirst: {
        // Every edge runs from a smaller index to a larger one.
        uint64_t after = 0;
        for (size_t s : problem.successors[t]) after = std::max(after, key[s]);
        key[t] = saturating_add(work, after);
        break;
      }
      case PriorityRule::MostDestinationsFirst:
        key[t] = (uint64_t{transfer.destinations.size()} << 32) | work;
        break;
      case PriorityRule::LargestAreaFirst: {
        uint64_t tiles = 0;
        transfer.for_each_tile([&](uint16_t) { ++tiles; });
        key[t] = saturating_mul(work, tiles);
        break;
      }
      case PriorityRule::BusiestTilesFirst: {
        uint64_t load = 0;
        transfer.for_each_tile(
            [&](uint16_t tile) { load = saturating_add(load, problem.tile_work[tile]); });
        key[t] = load;
        break;
      }
    }
  }
  return key;
}

// The ready order: the larger key first, then the smaller transfer.
struct RanksFirst {
  bool operator()(const std::pair<uint64_t, size_t>& a, const std::pair<uint64_t, size_t>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return a.second > b.second;
  }
};

}  // namespace

std::string_view priority_rule_name(PriorityRule rule) {
  switch (rule) {
    case PriorityRule::RemainingWorkFirst:
      return "remaining-work";
    case PriorityRule::MostDestinationsFirst:
      return "most-destinations";
    case PriorityRule::LargestAreaFirst:
      return "largest-area";
    case PriorityRule::BusiestTilesFirst:
      return "busiest-tiles";
  }
  return "remaining-work";
}

std::vector<size_t> priority_order(const SchedulingProblem& problem, PriorityRule rule) {
  const size_t n = problem.transfers.size();
  const std::vector<uint64_t> key = rule_keys(problem, rule);
  using Entry = std::pair<uint64_t, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, RanksFirst> ready;
  std::vector<size_t> waiting(n);
  for (size_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push({key[t], t});
  }
  std::vector<size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const size_t t = ready.top().second;
    ready.pop();
    order.push_back(t);
    for (size_t s : problem.successors[t])
      if (--waiting[s] == 0) ready.push({key[s], s});
  }
  return order;
}

}  // namespace vexa
