#include "explore/solver_bound.h"

#include <algorithm>
#include <gecode/int.hh>
#include <gecode/search.hh>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "explore/clique_bound.h"

namespace vexa {
namespace {

// Two transfers whose uses of a resource never overlap: either `a` comes
// first and o_b >= o_a + a_first, or `b` does and o_a >= o_b + b_first.
struct Disjunction {
  int a = 0;
  int b = 0;
  int a_first = 0;
  int b_first = 0;
  auto operator<=>(const Disjunction&) const = default;
};

// One use on a unary machine: [o + start, o + start + length).
struct Task {
  int transfer = 0;
  int start = 0;
  int length = 0;
};

// A dependency edge: o_after >= o_before + finish.
struct Edge {
  int before = 0;
  int after = 0;
  int finish = 0;
};

// The model's constants, shared by every copy of its space.
struct ModelData {
  std::vector<int> earliest;
  std::vector<int> to_horizon;
  std::vector<Edge> edges;
  std::vector<std::vector<Task>> machines;
  // Sets of transfers ordered pairwise in every schedule, each member
  // occupying its offset up to its least distance to a member after it.
  std::vector<std::vector<Task>> cliques;
  std::vector<Disjunction> pairs;
  // A horizon the model reaches: each transfer placed at the previous one's horizon.
  int upper = 0;
};

// The uses' busy intervals as one resource holds them: a send and a receive on
// a memory element over their longer memory intervals, all else over [start, end).
uint32_t busy_end(ResourceKind kind, const ResourceUse& use, const ResourceUse& other) {
  return kind == ResourceKind::MemoryElement && use.role != other.role ? use.hold_end : use.end;
}

// Every pair of non-empty uses of one resource as a disjunction. Pairs whose
// distances are positive both ways are ordered by their offsets on every
// resource they share alike, so they become one disjunction with the largest
// distances; other pairs keep one disjunction per resource.
std::vector<Disjunction> disjunctions(const BoundModel& model) {
  std::map<std::pair<int, int>, Disjunction> strict;
  std::set<Disjunction> loose;
  for (const Resource& r : model.resources) {
    for (size_t i = 0; i < r.uses.size(); ++i) {
      for (size_t j = i + 1; j < r.uses.size(); ++j) {
        const ResourceUse& u = r.uses[i];
        const ResourceUse& v = r.uses[j];
        if (busy_end(r.kind, u, v) <= u.start || busy_end(r.kind, v, u) <= v.start) continue;
        Disjunction d{static_cast<int>(u.transfer), static_cast<int>(v.transfer),
                      static_cast<int>(use_delay(r.kind, u, v)),
                      static_cast<int>(use_delay(r.kind, v, u))};
        if (d.a > d.b) d = {d.b, d.a, d.b_first, d.a_first};
        if (d.a_first <= 0 || d.b_first <= 0) {
          loose.insert(d);
          continue;
        }
        auto [it, inserted] = strict.try_emplace({d.a, d.b}, d);
        if (inserted) continue;
        it->second.a_first = std::max(it->second.a_first, d.a_first);
        it->second.b_first = std::max(it->second.b_first, d.b_first);
      }
    }
  }
  std::vector<Disjunction> out;
  out.reserve(strict.size() + loose.size());
  for (const auto& [key, d] : strict) out.push_back(d);
  out.insert(out.end(), loose.begin(), loose.end());
  return out;
}

// Cliques of `conflicts` grown from every resource's uses and from every
// transfer, each then taking every transfer (longest finish first) that
// conflicts with all its members; as tasks in offset coordinates.
std::vector<std::vector<Task>> offset_cliques(const BoundModel& model,
                                              const std::vector<std::vector<Conflict>>& conflicts) {
  const size_t n = model.timings.size();
  if (conflicts.size() != n) return {};
  std::vector<size_t> by_finish(n);
  for (size_t t = 0; t < n; ++t) by_finish[t] = t;
  std::stable_sort(by_finish.begin(), by_finish.end(), [&](size_t a, size_t b) {
    return model.timings[a].finish > model.timings[b].finish;
  });
  std::vector<std::vector<size_t>> seeds;
  for (const Resource& r : model.resources) {
    std::vector<size_t> seed;
    seed.reserve(r.uses.size());
    for (const ResourceUse& u : r.uses) seed.push_back(u.transfer);
    seeds.push_back(std::move(seed));
  }
  for (size_t t = 0; t < n; ++t) seeds.push_back({t});

  std::set<std::vector<size_t>> grown;
  std::vector<uint32_t> adjacent(n, 0);
  std::vector<uint8_t> member(n, 0);
  for (const std::vector<size_t>& seed : seeds) {
    std::vector<size_t> clique;
    auto offer = [&](size_t t) {
      if (member[t] != 0 || adjacent[t] != clique.size()) return;
      member[t] = 1;
      clique.push_back(t);
      for (const Conflict& c : conflicts[t]) ++adjacent[c.other];
    };
    for (size_t t : seed) offer(t);
    for (size_t t : by_finish) offer(t);
    for (size_t t : clique) {
      member[t] = 0;
      for (const Conflict& c : conflicts[t]) --adjacent[c.other];
    }
    std::sort(clique.begin(), clique.end());
    if (clique.size() >= 3) grown.insert(std::move(clique));
  }

  std::vector<std::vector<Task>> out;
  for (const std::vector<size_t>& clique : grown) {
    std::vector<Task> tasks;
    for (size_t t : clique) {
      uint32_t least = kNeverFirst;
      for (const Conflict& c : conflicts[t])
        if (c.delay != kNeverFirst && std::binary_search(clique.begin(), clique.end(), c.other))
          least = std::min(least, c.delay);
      if (least != kNeverFirst) tasks.push_back({static_cast<int>(t), 0, static_cast<int>(least)});
    }
    if (tasks.size() >= 3) out.push_back(std::move(tasks));
  }
  return out;
}

// The model's constants, or nothing when the phase exceeds `limits` or its
// cycles exceed the solver's integers.
std::shared_ptr<ModelData> model_data(const BoundModel& model, const DependencyReach& reach,
                                      const SolverLimits& limits) {
  const size_t n = model.timings.size();
  if (n > limits.max_transfers) return nullptr;
  int64_t upper = 0;
  for (const TransferTiming& t : model.timings) upper += t.horizon;
  if (upper > Gecode::Int::Limits::max / 4) return nullptr;
  auto data = std::make_shared<ModelData>();
  data->pairs = disjunctions(model);
  if (data->pairs.size() > limits.max_pairs) return nullptr;
  data->upper = static_cast<int>(upper);
  for (size_t t = 0; t < n; ++t) {
    data->earliest.push_back(static_cast<int>(reach.earliest[t]));
    data->to_horizon.push_back(static_cast<int>(reach.to_horizon[t]));
    for (size_t p : model.predecessors[t])
      data->edges.push_back(
          {static_cast<int>(p), static_cast<int>(t), static_cast<int>(model.timings[p].finish)});
  }
  for (const Resource& r : model.resources) {
    std::vector<Task> tasks;
    for (const ResourceUse& u : r.uses)
      if (u.end > u.start)
        tasks.push_back({static_cast<int>(u.transfer), static_cast<int>(u.start),
                         static_cast<int>(u.end - u.start)});
    // Two tasks are no more than their disjunction.
    if (tasks.size() >= 3) data->machines.push_back(std::move(tasks));
  }
  data->cliques = offset_cliques(model, conflict_graph(model, 16'000'000).conflicts);
  return data;
}

// The offsets, the horizon and one order variable per disjunction (1: its `a`
// comes first).
class OffsetSpace : public Gecode::Space {
 public:
  explicit OffsetSpace(std::shared_ptr<const ModelData> constants) : data(std::move(constants)) {
    using namespace Gecode;
    const ModelData& d = *data;
    const size_t n = d.earliest.size();
    IntVarArgs o;
    for (size_t t = 0; t < n; ++t)
      o << IntVar(*this, d.earliest[t], std::max(d.earliest[t], d.upper - d.to_horizon[t]));
    offsets = IntVarArray(*this, o);
    horizon = IntVar(*this, 0, d.upper);
    for (size_t t = 0; t < n; ++t)
      linear(*this, IntArgs({1, -1}), IntVarArgs({horizon, o[static_cast<int>(t)]}), IRT_GQ,
             d.to_horizon[t]);
    for (const Edge& e : d.edges)
      linear(*this, IntArgs({1, -1}), IntVarArgs({offsets[e.after], offsets[e.before]}), IRT_GQ,
             e.finish);
    for (const std::vector<Task>& machine : d.machines) {
      IntVarArgs starts;
      IntArgs lengths;
      for (const Task& task : machine) {
        const IntVar& at = offsets[task.transfer];
        IntVar start(*this, at.min() + task.start, at.max() + task.start);
        linear(*this, IntArgs({1, -1}), IntVarArgs({start, at}), IRT_EQ, task.start);
        starts << start;
        lengths << task.length;
      }
      unary(*this, starts, lengths);
    }
    for (const std::vector<Task>& clique : d.cliques) {
      IntVarArgs starts;
      IntArgs lengths;
      for (const Task& task : clique) {
        starts << offsets[task.transfer];
        lengths << task.length;
      }
      unary(*this, starts, lengths);
    }
    orders = BoolVarArray(*this, static_cast<int>(d.pairs.size()), 0, 1);
    for (size_t k = 0; k < d.pairs.size(); ++k) {
      const Disjunction& p = d.pairs[k];
      const BoolVar& first = orders[static_cast<int>(k)];
      // first == 1: a comes first; first == 0: b does. The two exclude each other.
      linear(*this, IntArgs({1, -1}), IntVarArgs({offsets[p.b], offsets[p.a]}), IRT_GQ, p.a_first,
             Reify(first, RM_EQV));
      linear(*this, IntArgs({1, -1}), IntVarArgs({offsets[p.a], offsets[p.b]}), IRT_LE, p.b_first,
             Reify(first, RM_EQV));
    }
    // Orders first, the tightest pair first and its roomier order first;
    // once every order is fixed the least offsets are nearly always a
    // solution. Every variable is branched on, so the search is complete.
    if (orders.size() > 0)
      branch(*this, orders, BOOL_VAR_MERIT_MIN(&tightness), BOOL_VAL(&roomier));
    branch(*this, offsets, INT_VAR_NONE(), INT_VAL_MIN());
    branch(*this, horizon, INT_VAL_MIN());
  }

  OffsetSpace(OffsetSpace& other) : Gecode::Space(other), data(other.data) {
    offsets.update(*this, other.offsets);
    orders.update(*this, other.orders);
    horizon.update(*this, other.horizon);
  }

  Gecode::Space* copy() override { return new OffsetSpace(*this); }

  std::shared_ptr<const ModelData> data;
  Gecode::IntVarArray offsets;
  Gecode::BoolVarArray orders;
  Gecode::IntVar horizon;

 private:
  // The room each order of pair `k` leaves: how far its later offset may
  // still move past the least distance.
  static std::pair<int, int> slacks(const Gecode::Space& home, int k) {
    const auto& s = static_cast<const OffsetSpace&>(home);
    const Disjunction& p = s.data->pairs[static_cast<size_t>(k)];
    const Gecode::IntVar& a = s.offsets[p.a];
    const Gecode::IntVar& b = s.offsets[p.b];
    return {b.max() - a.min() - p.a_first, a.max() - b.min() - p.b_first};
  }
  static double tightness(const Gecode::Space& home, const Gecode::BoolVar&, int k) {
    const auto [a_first, b_first] = slacks(home, k);
    return std::min(a_first, b_first);
  }
  static int roomier(const Gecode::Space& home, const Gecode::BoolVar&, int k) {
    const auto [a_first, b_first] = slacks(home, k);
    return a_first >= b_first ? 1 : 0;
  }
};

// Stops a search after `nodes` nodes or `propagations` propagator runs: a
// node whose bounds creep towards a contradiction runs long, and counting
// propagator runs keeps its cost inside the budget while staying deterministic.
class WorkStop : public Gecode::Search::Stop {
 public:
  WorkStop(uint64_t nodes, uint64_t propagations) : nodes_(nodes), propagations_(propagations) {}
  bool stop(const Gecode::Search::Statistics& s, const Gecode::Search::Options&) override {
    return s.node > nodes_ || s.propagate > propagations_;
  }

 private:
  uint64_t nodes_;
  uint64_t propagations_;
};

enum class Outcome : uint8_t { Infeasible, Reached, Cut };

struct Trial {
  Outcome outcome = Outcome::Cut;
  // The horizon of the solution found, when reached, and its transfers by offset.
  int horizon = 0;
  std::vector<size_t> order;
  uint64_t nodes = 0;
  uint64_t propagations = 0;
};

// Searches `root` for a solution of horizon at most `limit` within `nodes`
// nodes and `propagations` propagator runs.
Trial try_horizon(OffsetSpace& root, int limit, uint64_t nodes, uint64_t propagations) {
  std::unique_ptr<OffsetSpace> space(static_cast<OffsetSpace*>(root.clone()));
  Gecode::rel(*space, space->horizon, Gecode::IRT_LQ, limit);
  Gecode::StatusStatistics first;
  if (space->status(first) == Gecode::SS_FAILED)
    return {Outcome::Infeasible, 0, {}, 0, first.propagate};
  WorkStop stop(nodes, propagations);
  Gecode::Search::Options options;
  options.threads = 1;
  options.stop = &stop;
  Gecode::DFS<OffsetSpace> engine(space.get(), options);
  const std::unique_ptr<OffsetSpace> found(engine.next());
  const Gecode::Search::Statistics work = engine.statistics();
  const uint64_t ran = first.propagate + work.propagate;
  if (!found) return {engine.stopped() ? Outcome::Cut : Outcome::Infeasible, 0, {}, work.node, ran};
  // A predecessor's offset is at most its dependent's, and ties keep the
  // index order, which every edge follows: the order respects the dependencies.
  std::vector<size_t> order(static_cast<size_t>(found->offsets.size()));
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return found->offsets[static_cast<int>(a)].val() < found->offsets[static_cast<int>(b)].val();
  });
  return {Outcome::Reached, found->horizon.val(), std::move(order), work.node, ran};
}

}  // namespace

SolverOutcome solve_offsets(const BoundModel& model, const DependencyReach& reach, uint32_t known,
                            const SolverLimits& limits) {
  SolverOutcome out;
  if (model.timings.empty()) return out;
  const std::shared_ptr<const ModelData> data = model_data(model, reach, limits);
  if (!data) {
    out.bound.limit = BoundLimit::TooLarge;
    return out;
  }
  OffsetSpace root(data);
  // The serial placement is a solution, so the root never fails.
  if (root.status() == Gecode::SS_FAILED) return out;
  // The model's optimum lies in [lo, hi]; trials stay at or below top. From
  // `known` the trials step up, doubling the step while each is infeasible,
  // then halve [lo, top] once one reaches its horizon or is cut.
  int64_t lo = root.horizon.min();
  int64_t hi = data->upper;
  int64_t top = hi - 1;
  int64_t step = 0;
  bool galloping = true;
  uint64_t budget = limits.node_budget;
  uint64_t propagations = limits.propagation_budget;
  while (lo <= top && budget > 0 && propagations > 0) {
    const int64_t limit =
        galloping ? std::min(step == 0 ? std::max<int64_t>(known, lo) : lo + step - 1, top)
                  : lo + (top - lo) / 2;
    // Half the budget left, so that a hard trial leaves some for easier ones.
    const Trial trial =
        try_horizon(root, static_cast<int>(limit), (budget + 1) / 2, (propagations + 1) / 2);
    budget -= std::min(budget, trial.nodes);
    propagations -= std::min(propagations, trial.propagations);
    switch (trial.outcome) {
      case Outcome::Infeasible:
        lo = limit + 1;
        step = step == 0 ? 2 : step * 2;
        break;
      case Outcome::Reached:
        hi = trial.horizon;
        out.order = trial.order;
        top = hi - 1;
        galloping = false;
        break;
      case Outcome::Cut:
        top = limit - 1;
        galloping = false;
        break;
    }
  }
  // No trial reached a horizon: probe above the bound for a solution, whose
  // order is worth placing, each probe twice as far as the last, on a budget
  // of their own.
  uint64_t probe_nodes = limits.node_budget / 4;
  uint64_t probe_propagations = limits.propagation_budget / 4;
  for (int64_t gap = std::max<int64_t>(1, lo / 64);
       out.order.empty() && lo + gap < hi && probe_nodes > 0 && probe_propagations > 0; gap *= 2) {
    const Trial trial = try_horizon(root, static_cast<int>(lo + gap), (probe_nodes + 1) / 2,
                                    (probe_propagations + 1) / 2);
    probe_nodes -= std::min(probe_nodes, trial.nodes);
    probe_propagations -= std::min(probe_propagations, trial.propagations);
    if (trial.outcome != Outcome::Reached) continue;
    hi = trial.horizon;
    out.order = trial.order;
  }
  out.bound = {BoundKind::Solver, static_cast<uint32_t>(lo),
               lo == hi ? BoundLimit::None : BoundLimit::NodeBudget};
  // Proven optimal without a trial reaching it: the serial placement is the solution.
  if (lo == data->upper && out.order.empty()) {
    out.order.resize(model.timings.size());
    for (size_t t = 0; t < out.order.size(); ++t) out.order[t] = t;
  }
  return out;
}

PhaseBound solver_bound(const BoundModel& model, const DependencyReach& reach, uint32_t known,
                        const SolverLimits& limits) {
  return solve_offsets(model, reach, known, limits).bound;
}

}  // namespace vexa
