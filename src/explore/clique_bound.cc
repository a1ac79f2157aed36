#include "explore/clique_bound.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "explore/forbidden_offsets.h"
#include "explore/ordering_bound.h"
#include "support/splitmix64.h"

namespace vexa {
namespace {

// Cliques grown from the busiest resources and from the longest transfers.
constexpr size_t kResourceSeeds = 32;
constexpr size_t kTransferSeeds = 32;
// Cliques grown from random seeds in random orders, and the drop-and-regrow
// moves tried on each.
constexpr size_t kRestarts = 64;
constexpr size_t kMoves = 256;
// At most this many members are dropped by one move.
constexpr size_t kDropped = 3;
// The conflict entries all random growth may visit on one phase, so that a
// phase of dense conflicts does not take long.
constexpr uint64_t kRandomWork = 400'000'000;
// A key no growth order gives: marks the neighbours of a transfer brought in.
constexpr uint64_t kMarked = ~uint64_t{0};
// The fixed seed of the random draws: the same model gives the same cliques.
constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;

uint32_t conflict_delay(int64_t distance) {
  if (distance == kForbidden) return kNeverFirst;
  return static_cast<uint32_t>(std::clamp<int64_t>(distance, 1, kNeverFirst - 1));
}

// The transfers in the order cliques are grown: the longest first.
bool grows_first(const BoundModel& model, size_t a, size_t b) {
  if (model.timings[a].finish != model.timings[b].finish)
    return model.timings[a].finish > model.timings[b].finish;
  return a < b;
}

// A clique grown and shrunk one member at a time, with every member's body
// (the least delay to a member that may follow it) kept up to date.
class Clique {
 public:
  Clique(const std::vector<std::vector<Conflict>>& conflicts, const std::vector<int64_t>& earliest,
         const std::vector<int64_t>& to_horizon)
      : conflicts_(conflicts),
        earliest_(earliest),
        to_horizon_(to_horizon),
        adjacent_(conflicts.size(), 0),
        member_(conflicts.size(), 0),
        body_(conflicts.size(), kNeverFirst) {}

  const std::vector<size_t>& members() const { return members_; }
  uint64_t work() const { return work_; }

  // True when `t` conflicts with every member.
  bool fits(size_t t) const { return member_[t] == 0 && adjacent_[t] == members_.size(); }

  // How many members `t` conflicts with.
  size_t adjacent(size_t t) const { return adjacent_[t]; }
  bool member(size_t t) const { return member_[t] != 0; }

  // Takes `t` when it fits; true when taken.
  bool offer(size_t t) {
    if (!fits(t)) return false;
    member_[t] = 1;
    members_.push_back(t);
    work_ += conflicts_[t].size();
    for (const Conflict& c : conflicts_[t]) {
      ++adjacent_[c.other];
      if (member_[c.other] == 0) continue;
      body_[t] = std::min(body_[t], c.delay);
      body_[c.other] = std::min(body_[c.other], c.back);
    }
    return true;
  }

  void remove(size_t t) {
    member_[t] = 0;
    members_.erase(std::find(members_.begin(), members_.end(), t));
    body_[t] = kNeverFirst;
    work_ += conflicts_[t].size();
    for (const Conflict& c : conflicts_[t]) {
      --adjacent_[c.other];
      if (member_[c.other] != 0 && body_[c.other] == c.back) refresh(c.other);
    }
  }

  void clear() {
    while (!members_.empty()) remove(members_.back());
  }

  // The transfers that fit, from the neighbours of the member with the fewest.
  void candidates(std::vector<size_t>& out) {
    out.clear();
    if (members_.empty()) return;
    const size_t pivot = *std::min_element(
        members_.begin(), members_.end(),
        [&](size_t a, size_t b) { return conflicts_[a].size() < conflicts_[b].size(); });
    work_ += conflicts_[pivot].size();
    for (const Conflict& c : conflicts_[pivot])
      if (fits(c.other)) out.push_back(c.other);
  }

  // Every member a job on one machine: in any schedule the members, sorted
  // by offset, each hold [offset, offset + body) before the next starts.
  int64_t value() const {
    std::vector<MachineJob> jobs;
    jobs.reserve(members_.size());
    for (size_t t : members_) {
      // A member that must come last (none may follow it) occupies nothing.
      const int64_t body = body_[t] == kNeverFirst ? 0 : int64_t{body_[t]};
      jobs.push_back({earliest_[t], body, to_horizon_[t] - body});
    }
    return preemptive_machine_bound(jobs);
  }

 private:
  void refresh(size_t t) {
    uint32_t least = kNeverFirst;
    work_ += conflicts_[t].size();
    for (const Conflict& c : conflicts_[t])
      if (member_[c.other] != 0) least = std::min(least, c.delay);
    body_[t] = least;
  }

  const std::vector<std::vector<Conflict>>& conflicts_;
  const std::vector<int64_t>& earliest_;
  const std::vector<int64_t>& to_horizon_;
  // Per transfer, how many members it conflicts with.
  std::vector<uint32_t> adjacent_;
  std::vector<uint8_t> member_;
  std::vector<uint32_t> body_;
  std::vector<size_t> members_;
  uint64_t work_ = 0;
};

}  // namespace

ConflictGraph conflict_graph(const BoundModel& model, uint64_t pair_limit) {
  const size_t n = model.timings.size();
  ConflictGraph graph;
  graph.conflicts.resize(n);
  const std::vector<Resource>& resources = model.resources;
  const auto pairs_of = [](const Resource& r) { return uint64_t{r.uses.size()} * r.uses.size(); };
  std::vector<uint8_t> kept(resources.size(), 1);
  uint64_t pairs = 0;
  for (const Resource& r : resources) pairs += pairs_of(r);
  if (pairs > pair_limit) {
    // Channels hold most conflicts of a multicast; small resources cost least.
    graph.limit = BoundLimit::PairLimit;
    std::vector<size_t> by_cost(resources.size());
    std::iota(by_cost.begin(), by_cost.end(), size_t{0});
    const auto cost = [&](size_t r) {
      return std::pair{resources[r].kind == ResourceKind::MemoryElement, resources[r].uses.size()};
    };
    std::stable_sort(by_cost.begin(), by_cost.end(),
                     [&](size_t a, size_t b) { return cost(a) < cost(b); });
    uint64_t taken = 0;
    for (size_t r : by_cost) {
      if (taken + pairs_of(resources[r]) > pair_limit) {
        kept[r] = 0;
        continue;
      }
      taken += pairs_of(resources[r]);
    }
  }
  // Per transfer, its uses of the resources looked at.
  std::vector<std::vector<std::pair<size_t, size_t>>> uses_of(n);
  for (size_t r = 0; r < resources.size(); ++r)
    if (kept[r] != 0)
      for (size_t u = 0; u < resources[r].uses.size(); ++u)
        uses_of[resources[r].uses[u].transfer].emplace_back(r, u);

  // Per transfer, the ranges of offset(other) - offset(transfer) ruled out,
  // gathered per other transfer: counted, then placed in runs by the others
  // in ascending order.
  struct Ruled {
    uint32_t other;
    ForbiddenRange range;
  };
  std::vector<Ruled> ruled;
  std::vector<ForbiddenRange> runs;
  std::vector<uint32_t> others, count(n, 0), cursor(n, 0);
  for (size_t a = 0; a < n; ++a) {
    ruled.clear();
    const auto rule = [&](size_t other, const ForbiddenRange& range) {
      ruled.push_back({static_cast<uint32_t>(other), range});
    };
    for (const auto& [r, u] : uses_of[a]) {
      const Resource& resource = resources[r];
      for (size_t v = 0; v < resource.uses.size(); ++v) {
        if (v == u) continue;
        if (const auto range = forbidden_by_uses(resource.kind, resource.uses[u], resource.uses[v]))
          rule(resource.uses[v].transfer, *range);
      }
    }
    for (size_t p : model.predecessors[a])
      rule(p, mirrored(forbidden_by_dependency(model.timings[p].finish)));
    for (size_t s : model.successors[a]) rule(s, forbidden_by_dependency(model.timings[a].finish));

    others.clear();
    for (const Ruled& x : ruled)
      if (count[x.other]++ == 0) others.push_back(x.other);
    std::sort(others.begin(), others.end());
    uint32_t at = 0;
    for (uint32_t b : others) {
      cursor[b] = at;
      at += count[b];
    }
    runs.resize(ruled.size());
    for (const Ruled& x : ruled) runs[cursor[x.other]++] = x.range;
    at = 0;
    for (uint32_t b : others) {
      const std::span<ForbiddenRange> ranges(runs.data() + at, count[b]);
      at += count[b];
      count[b] = 0;
      // A dependency's range holds 0 only with a positive finish: a zero
      // finish does not order the pair strictly and is no conflict alone.
      const PairDistances d = merged_distances(ranges);
      if (d.forward == kUnconstrained) continue;
      graph.conflicts[a].push_back({b, conflict_delay(d.forward), conflict_delay(d.backward)});
    }
  }
  return graph;
}

int64_t clique_bound(const BoundModel& model, const std::vector<std::vector<Conflict>>& conflicts,
                     const std::vector<int64_t>& earliest, const std::vector<int64_t>& to_horizon) {
  const size_t n = model.timings.size();
  if (conflicts.size() != n || n == 0) return 0;
  std::vector<size_t> by_length(n);
  std::iota(by_length.begin(), by_length.end(), size_t{0});
  std::sort(by_length.begin(), by_length.end(),
            [&](size_t a, size_t b) { return grows_first(model, a, b); });

  Clique clique(conflicts, earliest, to_horizon);
  int64_t bound = 0;
  // The members of the clique of the largest value so far.
  std::vector<size_t> best;
  auto keep = [&](int64_t value) {
    if (value <= bound && !best.empty()) return;
    bound = std::max(bound, value);
    best = clique.members();
  };
  // Grows a clique taking every transfer of `first`, then of the longest
  // order, that conflicts with every member so far.
  auto grow = [&](std::span<const size_t> start) {
    for (size_t t : start) clique.offer(t);
    for (size_t t : by_length) clique.offer(t);
    keep(clique.value());
    clique.clear();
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

  // Random restarts: half from the best clique so far with a third of it
  // dropped, half from a random busy resource or transfer; each grown with
  // the transfers that fit, longest first with a random weight of up to
  // 1.25, then improved by moves that keep every change not lowering the
  // value: drop a few members and grow again, or bring in a transfer that
  // conflicts with all but a few members and drop those.
  uint64_t state = kSeed;
  std::vector<uint64_t> key(n, 0);
  auto shuffled = [&](std::vector<size_t>& list) {
    for (size_t t : list)
      key[t] = uint64_t{model.timings[t].finish} * (1024 + splitmix64(state) % 256);
    std::sort(list.begin(), list.end(),
              [&](size_t a, size_t b) { return key[a] != key[b] ? key[a] > key[b] : a < b; });
  };
  auto grow_fitting = [&](std::vector<size_t>& fitting, std::vector<size_t>* taken) {
    clique.candidates(fitting);
    shuffled(fitting);
    for (size_t t : fitting)
      if (clique.offer(t) && taken != nullptr) taken->push_back(t);
  };
  const size_t busy = std::min(loads.size(), 2 * kResourceSeeds);
  std::vector<size_t> fitting, dropped, taken, near;
  const uint64_t work_start = clique.work();
  auto spent = [&] { return clique.work() - work_start > kRandomWork; };
  // A small phase has few cliques to move between.
  const size_t moves = std::min(kMoves, 8 * n);
  for (size_t restart = 0; restart < kRestarts && !spent(); ++restart) {
    clique.clear();
    first.clear();
    if (restart % 2 == 0 && !best.empty()) {
      first = best;
      shuffled(first);
      first.resize(first.size() - first.size() / 3);
    } else if (restart % 4 == 1 && busy > 0) {
      for (const ResourceUse& u : model.resources[loads[splitmix64(state) % busy].second].uses)
        first.push_back(u.transfer);
      shuffled(first);
    } else {
      first.push_back(by_length[splitmix64(state) % n]);
    }
    for (size_t t : first) clique.offer(t);
    grow_fitting(fitting, nullptr);
    int64_t value = clique.value();
    keep(value);
    for (size_t move = 0; move < moves && clique.members().size() > 1 && !spent(); ++move) {
      const size_t size = clique.members().size();
      dropped.clear();
      taken.clear();
      if (move % 2 == 0) {
        const size_t drop = 1 + splitmix64(state) % std::min(kDropped, size - 1);
        for (size_t k = 0; k < drop; ++k) {
          const size_t t = clique.members()[splitmix64(state) % clique.members().size()];
          dropped.push_back(t);
          clique.remove(t);
        }
      } else {
        // A neighbour of a random member missing at most kDropped members.
        const size_t at = clique.members()[splitmix64(state) % size];
        near.clear();
        for (const Conflict& c : conflicts[at])
          if (!clique.member(c.other) && clique.adjacent(c.other) + kDropped >= size)
            near.push_back(c.other);
        if (near.empty()) continue;
        const size_t in = near[splitmix64(state) % near.size()];
        for (const Conflict& c : conflicts[in]) key[c.other] = kMarked;
        for (size_t t : clique.members())
          if (key[t] != kMarked) dropped.push_back(t);
        for (const Conflict& c : conflicts[in]) key[c.other] = 0;
        for (size_t t : dropped) clique.remove(t);
        if (clique.offer(in)) taken.push_back(in);
      }
      grow_fitting(fitting, &taken);
      const int64_t changed = clique.value();
      if (changed >= value) {
        value = changed;
        keep(value);
        continue;
      }
      for (size_t t : taken) clique.remove(t);
      for (size_t t : dropped) clique.offer(t);
    }
  }
  return bound;
}

}  // namespace vexa
