#include "explore/lower_bounds.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "explore/clique_bound.h"
#include "explore/forbidden_offsets.h"
#include "explore/ordering_bound.h"
#include "explore/solver_bound.h"

namespace vexa {
namespace {

// Sets larger than this are searched exactly only on a subset.
constexpr size_t kExactSetSize = 8;

// Bounds are computed in 64 bits and reported in 32; a negative value becomes 0 and one too large
// becomes the 32-bit maximum instead of wrapping.
uint32_t saturate(int64_t cycles) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(cycles, 0, std::numeric_limits<uint32_t>::max()));
}

// Per transfer, the (resource, use) pairs it appears in, in resource order
// (a transfer uses a resource at most once).
struct UseIndex {
  std::vector<std::vector<std::pair<size_t, size_t>>> of_transfer;
};

UseIndex index_uses(const BoundModel& model) {
  UseIndex index{std::vector<std::vector<std::pair<size_t, size_t>>>(model.timings.size())};
  for (size_t r = 0; r < model.resources.size(); ++r)
    for (size_t u = 0; u < model.resources[r].uses.size(); ++u)
      index.of_transfer[model.resources[r].uses[u].transfer].emplace_back(r, u);
  return index;
}

// The binary search requires each predecessor list to be sorted in ascending order.
bool depends_directly(const BoundModel& model, size_t a, size_t b) {
  const std::vector<size_t>& p = model.predecessors[b];
  return std::binary_search(p.begin(), p.end(), a);
}

// The offset-order delays between two transfers: the offset differences
// that every resource they share and a direct dependency edge rule out,
// merged around 0.
void pair_delays(const BoundModel& model, const UseIndex& index, size_t a, size_t b, int64_t& ab,
                 int64_t& ba, std::vector<ForbiddenRange>& ranges) {
  ranges.clear();
  // Both lists are in resource order: walk them together.
  const auto& of_a = index.of_transfer[a];
  const auto& of_b = index.of_transfer[b];
  for (size_t i = 0, j = 0; i < of_a.size() && j < of_b.size();) {
    if (of_a[i].first != of_b[j].first) {
      of_a[i].first < of_b[j].first ? ++i : ++j;
      continue;
    }
    const Resource& r = model.resources[of_a[i].first];
    if (const auto range =
            forbidden_by_uses(r.kind, r.uses[of_a[i].second], r.uses[of_b[j].second]))
      ranges.push_back(*range);
    ++i;
    ++j;
  }
  const bool a_first = depends_directly(model, a, b);
  const bool b_first = depends_directly(model, b, a);
  if (a_first) ranges.push_back(forbidden_by_dependency(model.timings[a].finish));
  if (b_first) ranges.push_back(mirrored(forbidden_by_dependency(model.timings[b].finish)));
  const PairDistances d = merged_distances(ranges);
  ab = d.forward;
  ba = d.backward;
  // A dependent never comes first, even at a zero finish, where equal offsets
  // sort with the predecessor first.
  const auto after = [](int64_t distance, uint32_t finish) {
    return distance == kUnconstrained ? int64_t{finish} : std::max(distance, int64_t{finish});
  };
  if (a_first) {
    ab = after(ab, model.timings[a].finish);
    ba = kForbidden;
  }
  if (b_first) {
    ba = after(ba, model.timings[b].finish);
    ab = kForbidden;
  }
}

// Transfers in offset coordinates: heads from the dependency chains, tails to
// the horizon, delays between every pair.
OrderingProblem offset_problem(const BoundModel& model, const UseIndex& index,
                               const DependencyReach& reach, std::span<const size_t> set) {
  OrderingProblem problem(set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    problem.heads[i] = reach.earliest[set[i]];
    problem.tails[i] = reach.to_horizon[set[i]];
  }
  std::vector<ForbiddenRange> ranges;
  for (size_t i = 0; i < set.size(); ++i)
    for (size_t j = i + 1; j < set.size(); ++j)
      pair_delays(model, index, set[i], set[j], problem.delay(i, j), problem.delay(j, i), ranges);
  return problem;
}

// Uses of one resource in interval coordinates: each interval follows the
// previous one's end.
OrderingProblem interval_problem(const BoundModel& model, const DependencyReach& reach,
                                 const Resource& resource, std::span<const size_t> uses) {
  // The coordinate here is a use's start, not its transfer's offset, so the head grows by u.start
  // and the tail shrinks by the same amount. A receive starting 1 cycle after its offset, with
  // earliest 0 and 13 cycles to the horizon, gets head 1 and tail 12, still 13 in total.
  OrderingProblem problem(uses.size());
  for (size_t i = 0; i < uses.size(); ++i) {
    const ResourceUse& u = resource.uses[uses[i]];
    problem.heads[i] = reach.earliest[u.transfer] + u.start;
    problem.tails[i] = reach.to_horizon[u.transfer] - u.start;
  }
  for (size_t i = 0; i < uses.size(); ++i) {
    for (size_t j = 0; j < uses.size(); ++j) {
      if (i == j) continue;
      const ResourceUse& a = resource.uses[uses[i]];
      const ResourceUse& b = resource.uses[uses[j]];
      int64_t& d = problem.delay(i, j);
      if (problem.delay(i, j) == kForbidden) continue;
      d = std::max<int64_t>(d, int64_t{a.end} - a.start);
      if (depends_directly(model, b.transfer, a.transfer)) {
        d = kForbidden;
        continue;
      }
      // The edge says offset(b) >= offset(a) + finish(a). Rewritten for interval starts, a.start
      // is subtracted and b.start added: with finish 13, a.start 1 and b.start 0, the starts must
      // be at least 12 apart.
      if (depends_directly(model, a.transfer, b.transfer))
        d = std::max<int64_t>(d, int64_t{model.timings[a.transfer].finish} - a.start + b.start);
    }
  }
  return problem;
}

// Describes each use as head, body and tail, which add up to the transfer's earliest offset plus
// its time to the horizon. A use over cycles 1 to 11 of a transfer with earliest 0 and 13 to the
// horizon becomes 1, 10 and 2.
std::vector<MachineJob> machine_jobs(const DependencyReach& reach, const Resource& resource) {
  std::vector<MachineJob> jobs;
  jobs.reserve(resource.uses.size());
  for (const ResourceUse& u : resource.uses)
    jobs.push_back({reach.earliest[u.transfer] + u.start, int64_t{u.end} - u.start,
                    reach.to_horizon[u.transfer] - u.end});
  return jobs;
}

// The uses searched exactly: all of a small resource, else the longest ones.
std::vector<size_t> exact_uses(const Resource& resource) {
  std::vector<size_t> uses(resource.uses.size());
  std::iota(uses.begin(), uses.end(), size_t{0});
  if (uses.size() <= kExactSetSize) return uses;
  // Dropping uses keeps the bound valid, since any schedule of the whole resource also orders the
  // subset. The stable sort keeps the lower index among equal durations, which makes the choice
  // deterministic, and the later sort restores index order.
  std::stable_sort(uses.begin(), uses.end(), [&](size_t a, size_t b) {
    return resource.uses[a].end - resource.uses[a].start >
           resource.uses[b].end - resource.uses[b].start;
  });
  uses.resize(kExactSetSize);
  std::sort(uses.begin(), uses.end());
  return uses;
}

// Adding only the transfer's own horizon is enough, because each dependent is visited too with an
// earliest offset that includes the chain before it. For a 10-cycle transfer followed by a
// 15-cycle dependent, the dependent gives 10 + 15 = 25.
int64_t chain_bound(const BoundModel& model, const DependencyReach& reach) {
  int64_t bound = 0;
  for (size_t t = 0; t < model.timings.size(); ++t)
    bound = std::max(bound, reach.earliest[t] + int64_t{model.timings[t].horizon});
  return bound;
}

int64_t resource_bound(const BoundModel& model, const DependencyReach& reach) {
  int64_t bound = 0;
  for (const Resource& r : model.resources)
    bound = std::max(bound, machine_sum_bound(machine_jobs(reach, r)));
  return bound;
}

// A bound's value and the limit its computation reached.
struct Reached {
  int64_t cycles = 0;
  BoundLimit limit = BoundLimit::None;

  // Takes an exact search's answer; none with the budget spent means the
  // search was cut short.
  void exact(std::optional<int64_t> found, uint64_t budget) {
    if (found) cycles = std::max(cycles, *found);
    if (!found && budget == 0) limit = BoundLimit::NodeBudget;
  }
};

Reached disjunctive_bound(const BoundModel& model, const UseIndex& index,
                          const DependencyReach& reach, uint64_t& budget) {
  Reached bound;
  for (const Resource& r : model.resources) {
    bound.cycles = std::max(bound.cycles, preemptive_machine_bound(machine_jobs(reach, r)));
    if (r.uses.size() < 2) continue;
    const std::vector<size_t> uses = exact_uses(r);
    bound.exact(exact_ordering_bound(interval_problem(model, reach, r, uses), budget), budget);
    std::vector<size_t> transfers;
    transfers.reserve(uses.size());
    for (size_t u : uses) transfers.push_back(r.uses[u].transfer);
    bound.exact(exact_ordering_bound(offset_problem(model, index, reach, transfers), budget),
                budget);
  }
  // A small phase whole: every pair it orders, whatever resources order it.
  const size_t n = model.timings.size();
  if (n >= 2 && n <= kExactSetSize) {
    std::vector<size_t> all(n);
    std::iota(all.begin(), all.end(), size_t{0});
    bound.exact(exact_ordering_bound(offset_problem(model, index, reach, all), budget), budget);
  }
  return bound;
}

// The smallest horizon of three transfers placed one after another in the
// given order, each as early as its head and the delays allow.
int64_t three_chain(const OrderingProblem& p, size_t a, size_t b, size_t c) {
  // Only neighbouring delays are applied; leaving out any delay between a and c can lower the
  // result but never raise it, so it stays a lower bound. With heads 0, delays 11 and tails 13 the
  // offsets are 0, 11 and 22, and the result is 35.
  const int64_t ca = p.heads[a];
  const int64_t cb = std::max(p.heads[b], ca + p.delay(a, b));
  const int64_t cc = std::max(p.heads[c], cb + p.delay(b, c));
  return std::max({ca + p.tails[a], cb + p.tails[b], cc + p.tails[c]});
}

// A usable delay: the pair is ordered strictly by offset either way.
bool ordered(int64_t d) { return d != kUnconstrained && d != kForbidden; }

Reached cycle_bound(const BoundModel& model, const UseIndex& index, const DependencyReach& reach,
                    uint64_t& budget) {
  const size_t n = model.timings.size();
  auto destination = [&](size_t t) { return model.timings[t].receivers.front().tile; };
  // The transfer each tile sends, if any.
  size_t tiles = 0;
  for (size_t t = 0; t < n; ++t)
    tiles = std::max<size_t>({tiles, size_t{model.sources[t]} + 1, size_t{destination(t)} + 1});
  std::vector<std::optional<size_t>> sent_by(tiles);
  for (size_t t = 0; t < n; ++t) sent_by[model.sources[t]] = t;

  Reached bound;
  std::vector<bool> seen(n, false);
  for (size_t first = 0; first < n; ++first) {
    if (seen[first]) continue;
    // Follow the permutation: the next transfer is the one its destination sends.
    std::vector<size_t> cycle;
    std::optional<size_t> at = first;
    while (at && !seen[*at]) {
      seen[*at] = true;
      cycle.push_back(*at);
      at = sent_by[destination(*at)];
    }
    if (!at || *at != first || cycle.size() < 2) continue;
    const OrderingProblem p = offset_problem(model, index, reach, cycle);
    if (cycle.size() <= kExactSetSize) {
      bound.exact(exact_ordering_bound(p, budget), budget);
      continue;
    }
    // Every run of kExactSetSize transfers along the cycle, exactly: a subset
    // of the transfers gives a bound too.
    const size_t k = cycle.size();
    std::vector<size_t> window(kExactSetSize);
    for (size_t start = 0; start < k; ++start) {
      for (size_t i = 0; i < kExactSetSize; ++i) window[i] = cycle[(start + i) % k];
      bound.exact(exact_ordering_bound(offset_problem(model, index, reach, window), budget),
                  budget);
    }
    // Each neighbouring pair must be ordered; an odd cycle cannot alternate,
    // so some transfer comes after one neighbour and before the other.
    bool all_ordered = true;
    for (size_t i = 0; i < k; ++i) {
      const size_t j = (i + 1) % k;
      all_ordered = all_ordered && ordered(p.delay(i, j)) && ordered(p.delay(j, i));
    }
    if (!all_ordered || k % 2 == 0) continue;
    int64_t least = std::numeric_limits<int64_t>::max();
    for (size_t v = 0; v < k; ++v) {
      const size_t before = (v + k - 1) % k, after = (v + 1) % k;
      least = std::min({least, three_chain(p, before, v, after), three_chain(p, after, v, before)});
    }
    bound.cycles = std::max(bound.cycles, least);
  }
  return bound;
}

}  // namespace

std::string_view bound_kind_name(BoundKind kind) {
  switch (kind) {
    case BoundKind::Endpoint:
      return "endpoint";
    case BoundKind::Chain:
      return "chain";
    case BoundKind::Resource:
      return "resource";
    case BoundKind::Disjunctive:
      return "disjunctive";
    case BoundKind::Cycle:
      return "cycle";
    case BoundKind::Clique:
      return "clique";
    case BoundKind::Solver:
      return "solver";
  }
  return "endpoint";
}

std::string_view bound_limit_name(BoundLimit limit) {
  switch (limit) {
    case BoundLimit::None:
      return "none";
    case BoundLimit::Sampled:
      return "sampled";
    case BoundLimit::NodeBudget:
      return "node-budget";
    case BoundLimit::PairLimit:
      return "pair-limit";
    case BoundLimit::TimeLimit:
      return "time-limit";
    case BoundLimit::TooLarge:
      return "too-large";
  }
  return "none";
}

bool stronger_bound(const PhaseBound& a, const PhaseBound& b) {
  if (a.cycles != b.cycles) return a.cycles > b.cycles;
  // Relies on the enumerators being declared in report order. The comparison is strict, so a bound
  // is not stronger than an equal one.
  return a.kind < b.kind;
}

// Each pass is a single sweep that depends on the index order: predecessors are final before a
// transfer reads them going up, and successors going down. Both edge lists must describe the same
// edges. For a chain of 2, 2 and 20 cycles, the backward pass gives 20, then 2 + 20 = 22, then 2 +
// 22 = 24.
DependencyReach dependency_reach(const BoundModel& model) {
  const size_t n = model.timings.size();
  DependencyReach reach{std::vector<int64_t>(n, 0), std::vector<int64_t>(n, 0)};
  // Every edge runs from a smaller index to a larger one.
  for (size_t t = 0; t < n; ++t)
    for (size_t p : model.predecessors[t])
      reach.earliest[t] = std::max(reach.earliest[t], reach.earliest[p] + model.timings[p].finish);
  // Decrementing inside the test lets the unsigned index visit n - 1 down to 0 and also handles an
  // empty model.
  for (size_t t = n; t-- > 0;) {
    int64_t to = model.timings[t].horizon;
    for (size_t s : model.successors[t])
      to = std::max(to, int64_t{model.timings[t].finish} + reach.to_horizon[s]);
    reach.to_horizon[t] = to;
  }
  return reach;
}

PhaseBounds phase_lower_bounds(const BoundModel& model, uint64_t node_budget,
                               uint64_t conflict_pair_limit) {
  const DependencyReach reach = dependency_reach(model);
  const UseIndex index = index_uses(model);
  PhaseBounds out;
  out.bounds.push_back({BoundKind::Endpoint, model.endpoint});
  out.bounds.push_back({BoundKind::Chain, saturate(chain_bound(model, reach))});
  out.bounds.push_back({BoundKind::Resource, saturate(resource_bound(model, reach))});
  const auto reached = [](BoundKind kind, const Reached& r) {
    return PhaseBound{kind, saturate(r.cycles), r.limit};
  };
  out.bounds.push_back(
      reached(BoundKind::Disjunctive, disjunctive_bound(model, index, reach, node_budget)));
  if (model.permutation)
    out.bounds.push_back(reached(BoundKind::Cycle, cycle_bound(model, index, reach, node_budget)));
  const ConflictGraph graph = conflict_graph(model, conflict_pair_limit);
  out.bounds.push_back(
      {BoundKind::Clique,
       saturate(clique_bound(model, graph.conflicts, reach.earliest, reach.to_horizon)),
       graph.limit});
  // The constraint model's search starts above the strongest bound so far.
  SolverOutcome solved =
      solve_offsets(model, reach, std::ranges::max(out.bounds, {}, &PhaseBound::cycles).cycles);
  out.bounds.push_back(solved.bound);
  out.solver_order = std::move(solved.order);
  out.best = out.bounds.front();
  for (const PhaseBound& b : out.bounds)
    if (stronger_bound(b, out.best)) out.best = b;
  return out;
}

}  // namespace vexa
