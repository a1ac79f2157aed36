#include "explore/clique_bound.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "explore/ordering_bound.h"

namespace vexa {
namespace {

// Cliques grown from the busiest resources and from the longest transfers.
constexpr size_t kResourceSeeds = 32;
constexpr size_t kTransferSeeds = 32;

// Notes a conflict; `merge` keeps the largest delay per pair.
void record(std::vector<Conflict>& of, uint32_t other, uint32_t delay) {
  of.push_back({other, delay});
}

// Sorts by the other transfer and merges entries for the same one.
void merge(std::vector<Conflict>& of) {
  std::sort(of.begin(), of.end(), [](const Conflict& x, const Conflict& y) {
    return x.other != y.other ? x.other < y.other : x.delay > y.delay;
  });
  // The first entry of each run carries the largest delay, kNeverFirst included.
  of.erase(std::unique(of.begin(), of.end(),
                       [](const Conflict& x, const Conflict& y) { return x.other == y.other; }),
           of.end());
}

uint32_t clamp_delay(int64_t delay) {
  return static_cast<uint32_t>(std::min<int64_t>(delay, kNeverFirst - 1));
}

// The transfers in the order cliques are grown: the longest first.
bool grows_first(const BoundModel& model, size_t a, size_t b) {
  if (model.timings[a].finish != model.timings[b].finish)
    return model.timings[a].finish > model.timings[b].finish;
  return a < b;
}

// The bound of one clique: every member a job on one machine.
int64_t clique_value(std::span<const size_t> clique,
                     const std::vector<std::vector<Conflict>>& conflicts,
                     std::span<const uint8_t> member, const std::vector<int64_t>& earliest,
                     const std::vector<int64_t>& to_horizon) {
  std::vector<MachineJob> jobs;
  jobs.reserve(clique.size());
  for (size_t t : clique) {
    // The least distance to the member that follows it; a member that must
    // come last (none may follow it) occupies nothing.
    uint32_t least = kNeverFirst;
    for (const Conflict& c : conflicts[t])
      if (member[c.other] != 0 && c.delay != kNeverFirst) least = std::min(least, c.delay);
    const int64_t body = least == kNeverFirst ? 0 : int64_t{least};
    jobs.push_back({earliest[t], body, to_horizon[t] - body});
  }
  return preemptive_machine_bound(jobs);
}

}  // namespace

std::vector<std::vector<Conflict>> conflict_graph(const BoundModel& model, uint64_t pair_limit) {
  const size_t n = model.timings.size();
  uint64_t pairs = 0;
  for (const Resource& r : model.resources) pairs += uint64_t{r.uses.size()} * r.uses.size();
  if (pairs > pair_limit) return {};
  std::vector<std::vector<Conflict>> of(n);
  for (const Resource& r : model.resources) {
    for (size_t i = 0; i < r.uses.size(); ++i) {
      for (size_t j = i + 1; j < r.uses.size(); ++j) {
        const ResourceUse& a = r.uses[i];
        const ResourceUse& b = r.uses[j];
        const int64_t forward = use_delay(r.kind, a, b);
        const int64_t backward = use_delay(r.kind, b, a);
        // Only a pair that can never overlap, whichever comes first.
        if (forward <= 0 || backward <= 0) continue;
        record(of[a.transfer], static_cast<uint32_t>(b.transfer), clamp_delay(forward));
        record(of[b.transfer], static_cast<uint32_t>(a.transfer), clamp_delay(backward));
      }
    }
  }
  // A direct dependent starts at least the predecessor's finish later; a
  // zero finish would not order the pair strictly and is left out.
  for (size_t b = 0; b < n; ++b) {
    for (size_t a : model.predecessors[b]) {
      if (model.timings[a].finish == 0) continue;
      record(of[a], static_cast<uint32_t>(b), clamp_delay(model.timings[a].finish));
      record(of[b], static_cast<uint32_t>(a), kNeverFirst);
    }
  }
  // Merged, a pair with a dependency and a shared resource keeps kNeverFirst
  // against the dependency and the larger delay along it.
  for (std::vector<Conflict>& list : of) merge(list);
  return of;
}

int64_t clique_bound(const BoundModel& model, const std::vector<std::vector<Conflict>>& conflicts,
                     const std::vector<int64_t>& earliest, const std::vector<int64_t>& to_horizon) {
  const size_t n = model.timings.size();
  if (conflicts.size() != n || n == 0) return 0;
  std::vector<size_t> by_length(n);
  std::iota(by_length.begin(), by_length.end(), size_t{0});
  std::sort(by_length.begin(), by_length.end(),
            [&](size_t a, size_t b) { return grows_first(model, a, b); });

  // Per transfer, how many members of the growing clique it conflicts with.
  std::vector<uint32_t> adjacent(n, 0);
  std::vector<uint8_t> member(n, 0);
  std::vector<size_t> clique;
  int64_t bound = 0;
  // Grows a clique taking every transfer of `first`, then of the longest
  // order, that conflicts with every member so far.
  auto grow = [&](std::span<const size_t> first) {
    clique.clear();
    auto offer = [&](size_t t) {
      if (member[t] != 0 || adjacent[t] != clique.size()) return;
      member[t] = 1;
      clique.push_back(t);
      for (const Conflict& c : conflicts[t]) ++adjacent[c.other];
    };
    for (size_t t : first) offer(t);
    for (size_t t : by_length) offer(t);
    bound = std::max(bound, clique_value(clique, conflicts, member, earliest, to_horizon));
    for (size_t t : clique) {
      member[t] = 0;
      for (const Conflict& c : conflicts[t]) --adjacent[c.other];
    }
  };

  // The busiest resources first, each with its uses longest first.
  std::vector<std::pair<int64_t, size_t>> loads;
  for (size_t r = 0; r < model.resources.size(); ++r) {
    int64_t load = 0;
    for (const ResourceUse& u : model.resources[r].uses) load += int64_t{u.end} - u.start;
    loads.push_back({-load, r});
  }
  std::sort(loads.begin(), loads.end());
  std::vector<size_t> first;
  for (size_t k = 0; k < loads.size() && k < kResourceSeeds; ++k) {
    first.clear();
    for (const ResourceUse& u : model.resources[loads[k].second].uses) first.push_back(u.transfer);
    std::sort(first.begin(), first.end(),
              [&](size_t a, size_t b) { return grows_first(model, a, b); });
    grow(first);
  }
  for (size_t k = 0; k < n && k < kTransferSeeds; ++k)
    grow(std::span<const size_t>(&by_length[k], 1));
  return bound;
}

}  // namespace vexa
