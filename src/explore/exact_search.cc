#include "explore/exact_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

#include "explore/clique_bound.h"
#include "explore/least_assignment.h"
#include "explore/lower_bounds.h"
#include "explore/order_search.h"
#include "explore/ordering_bound.h"
#include "scheduling/materialized_schedule.h"
#include "support/fatal.h"

namespace vexa {
namespace {

// One bit per transfer: a phase of the exact search has at most 64.
using Mask = uint64_t;
static_assert(kExactMaxTransfers <= 64);

// Children's placed prefixes are kept for their turn only in phases of at
// most this many tiles: a prefix holds every tile's program, and a search
// keeps up to one per child on the way down.
constexpr uint16_t kKeptChildrenTiles = 128;

// The clock and the interrupt are read once every this many placements.
constexpr uint64_t kCheckPeriod = 64;

[[nodiscard]] Mask bit(size_t t) { return Mask{1} << t; }

/// An interval in which a machine runs no job.
struct Blocked {
  int64_t start = 0;
  int64_t end = 0;
};

// Jackson's preemptive schedule (always run the available job with the
// largest tail) on a machine unavailable during `blocked` (sorted, disjoint):
// the least max(completion + tail) when jobs may be interrupted, so never
// above a schedule that runs each job in one piece outside those intervals.
// 0 for no jobs.
[[nodiscard]] int64_t preemptive_bound_around(std::vector<MachineJob>& jobs,
                                              std::span<const Blocked> blocked) {
  std::sort(jobs.begin(), jobs.end(),
            [](const MachineJob& a, const MachineJob& b) { return a.head < b.head; });
  using Running = std::pair<int64_t, int64_t>;  // (tail, body left)
  std::priority_queue<Running> ready;
  int64_t bound = 0;
  int64_t t = std::numeric_limits<int64_t>::min();
  size_t next = 0, block = 0;
  while (next < jobs.size() || !ready.empty()) {
    if (ready.empty()) t = std::max(t, jobs[next].head);
    for (; next < jobs.size() && jobs[next].head <= t; ++next)
      ready.push({jobs[next].tail, jobs[next].body});
    while (block < blocked.size() && blocked[block].end <= t) ++block;
    if (block < blocked.size() && blocked[block].start <= t) {
      t = blocked[block].end;
      continue;
    }
    auto [tail, left] = ready.top();
    ready.pop();
    int64_t until = t + left;
    if (next < jobs.size()) until = std::min(until, jobs[next].head);
    if (block < blocked.size()) until = std::min(until, blocked[block].start);
    left -= until - t;
    t = until;
    if (left == 0) {
      bound = std::max(bound, t + tail);
    } else {
      ready.push({tail, left});
    }
  }
  return bound;
}

// A job waiting for one tile's machine.
struct TileJob {
  uint16_t tile = 0;
  MachineJob job;
};

// A prefix placed: the schedule and what `append` reads besides it.
struct Frame {
  MaterializedSchedule schedule;
  std::vector<LastTransfers> last;
  /// Per transfer placed, its finish cycle.
  std::vector<uint32_t> finish;
};

// A node to descend into, ranked by its bound.
struct Child {
  int64_t bound = 0;
  uint32_t start = 0;
  size_t transfer = 0;
  /// Where its placed prefix is kept.
  size_t slot = 0;
  bool operator<(const Child& other) const {
    if (bound != other.bound) return bound < other.bound;
    if (start != other.start) return start < other.start;
    return transfer < other.transfer;
  }
};

// What the threads of one search share: the incumbent and the budget.
struct SharedSearch {
  std::atomic<uint32_t> incumbent{0};
  std::atomic<uint64_t> nodes{0};
  std::atomic<bool> stopped{false};
  /// Guards `best` and every lowering of `incumbent`.
  std::mutex lock;
  /// The shortest order found, if shorter than the one given.
  std::vector<size_t> best;
  /// The first exception of a thread, rethrown once all are joined.
  std::exception_ptr failure;
};

// A prefix to search from, split off the top of the tree for a thread.
struct Task {
  std::vector<size_t> prefix;
  int64_t bound = 0;
};

class BranchAndBound {
 public:
  BranchAndBound(const PreparedPhase& phase, const BoundModel& model, const ExactBudget& budget,
                 SharedSearch& shared)
      : phase_(phase),
        inputs_(phase.inputs()),
        model_(model),
        budget_(budget),
        shared_(shared),
        n_(phase.transfers.size()),
        keep_children_(phase.tile_count <= kKeptChildrenTiles),
        reach_(dependency_reach(model)) {
    const Frame empty{MaterializedSchedule(phase.tile_count, phase.transfers),
                      std::vector<LastTransfers>(phase.tile_count), std::vector<uint32_t>(n_, 0)};
    frames_.assign(n_ + 1, empty);
    kept_.resize(n_);
    trial_ = std::make_unique<Frame>(empty);
    predecessors_.assign(n_, 0);
    dependent_.assign(n_, 0);
    conflicts_.assign(n_, 0);
    delays_.assign(n_ * n_, kNeverFirst);
    // Two transfers depend on each other when they share a tile (a placement
    // reads and changes only its own tiles' state) or a dependency edge.
    std::vector<Mask> on_tile(phase.tile_count, 0);
    for (size_t t = 0; t < n_; ++t)
      phase.transfers[t].for_each_tile([&](uint16_t tile) { on_tile[tile] |= bit(t); });
    for (size_t t = 0; t < n_; ++t) {
      phase.transfers[t].for_each_tile([&](uint16_t tile) { dependent_[t] |= on_tile[tile]; });
      for (size_t p : model.predecessors[t]) {
        predecessors_[t] |= bit(p);
        dependent_[t] |= bit(p);
        dependent_[p] |= bit(t);
      }
    }
    const std::vector<std::vector<Conflict>> graph = conflict_graph(model, UINT64_MAX).conflicts;
    for (size_t t = 0; t < graph.size(); ++t) {
      for (const Conflict& c : graph[t]) {
        conflicts_[t] |= bit(c.other);
        delays_[t * n_ + c.other] = c.delay;
      }
    }
    by_length_.resize(n_);
    for (size_t t = 0; t < n_; ++t) by_length_[t] = t;
    std::sort(by_length_.begin(), by_length_.end(), [&](size_t a, size_t b) {
      if (model.timings[a].finish != model.timings[b].finish)
        return model.timings[a].finish > model.timings[b].finish;
      return a < b;
    });
    heads_.assign(n_, 0);
  }

  /// Searches the whole tree.
  void run() {
    if (node_bound(frames_[0], 0) < incumbent()) expand(0);
  }

  /// The prefixes of the tree's top `levels` levels still open, in the order
  /// the search would take them (complete orders among them are done here).
  [[nodiscard]] std::vector<Task> split(size_t levels) {
    std::vector<Task> tasks;
    if (node_bound(frames_[0], 0) >= incumbent()) return tasks;
    tasks.push_back({{}, 0});
    for (size_t level = 0; level < levels && level + 1 < n_; ++level) {
      std::vector<Task> next;
      for (Task& task : tasks) {
        load(task);
        const size_t depth = task.prefix.size();
        for (const Child& child : children_of(depth)) {
          std::vector<size_t> prefix = task.prefix;
          prefix.push_back(child.transfer);
          next.push_back({std::move(prefix), child.bound});
        }
      }
      tasks = std::move(next);
    }
    return tasks;
  }

  /// Searches the tree below `task`.
  void run(const Task& task) {
    if (task.bound >= incumbent() || stopped()) return;
    load(task);
    expand(task.prefix.size());
  }

 private:
  // The canonical orders among those that give the same schedule: two
  // neighbouring transfers that depend on each other in no way place the
  // same whichever goes first, so of the orders that differ only by such
  // swaps the search takes the lexicographically smallest, in which no
  // transfer follows a larger one it could be moved before.
  [[nodiscard]] bool canonical(size_t t) const {
    for (size_t k = order_.size(); k-- > 0;) {
      const size_t p = order_[k];
      if ((dependent_[t] & bit(p)) != 0) return true;
      if (p > t) return false;
    }
    return true;
  }

  [[nodiscard]] uint32_t incumbent() const {
    return shared_.incumbent.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool stopped() const { return shared_.stopped.load(std::memory_order_relaxed); }
  void stop() { shared_.stopped.store(true, std::memory_order_relaxed); }

  // The state of `task`'s prefix.
  // The state of `task`'s prefix, placed again (it was placed once).
  void load(const Task& task) {
    order_ = task.prefix;
    placed_ = 0;
    for (size_t depth = 0; depth < task.prefix.size(); ++depth) {
      placed_ |= bit(task.prefix[depth]);
      frames_[depth + 1] = frames_[depth];
      internal_assert(place(frames_[depth + 1], task.prefix[depth]), "a split prefix places again");
    }
  }

  // Appends `t` to `frame` as `materialize_schedule_order` does; false when
  // it cannot be placed.
  [[nodiscard]] bool place(Frame& frame, size_t t) {
    const uint64_t nodes = shared_.nodes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (nodes > budget_.nodes) stop();
    if (nodes % kCheckPeriod == 0) {
      if (budget_.deadline && std::chrono::steady_clock::now() >= *budget_.deadline) stop();
      if (budget_.interrupt != nullptr && budget_.interrupt->load(std::memory_order_relaxed))
        stop();
    }
    uint32_t not_before = 0;
    for (size_t p : model_.predecessors[t]) not_before = std::max(not_before, frame.finish[p]);
    const LoweringResult<uint32_t> finish =
        frame.schedule.append(inputs_, t, not_before, EncodingValidation::Deferred, frame.last);
    if (!finish) return false;
    frame.finish[t] = *finish;
    return true;
  }

  // A bound on every schedule whose order starts with the prefix `frame`
  // holds (the transfers of `placed`).
  [[nodiscard]] int64_t node_bound(const Frame& frame, Mask placed) {
    const MaterializedSchedule& s = frame.schedule;
    const std::vector<TileProgramSchedule>& tiles = s.builder.tiles();
    int64_t bound = s.builder.horizon();
    tile_jobs_.clear();
    send_jobs_.clear();
    Mask remaining = 0;
    for (size_t t = 0; t < n_; ++t) {
      if ((placed & bit(t)) != 0) continue;
      remaining |= bit(t);
      const TransferTiming& timing = model_.timings[t];
      const PendingTransfer& transfer = phase_.transfers[t];
      // The earliest offset: after every predecessor's finish, every
      // destination's last receive (receive streams follow the order), the
      // sender's hold as a partner, and the partner's hold and last send.
      int64_t head = 0;
      for (size_t p : model_.predecessors[t])
        head =
            std::max(head, (placed & bit(p)) != 0 ? int64_t{frame.finish[p]}
                                                  : heads_[p] + int64_t{model_.timings[p].finish});
      for (size_t k = 0; k < timing.receivers.size(); ++k) {
        const std::optional<LastReceive>& last = tiles[timing.receivers[k].tile].last_receive;
        if (last) head = std::max(head, int64_t{last->payload_ready} - timing.receivers[k].pointer);
      }
      head = std::max(head, int64_t{tiles[transfer.source].busy_until} - timing.send_start);
      if (transfer.partner) {
        const TileProgramSchedule& partner = tiles[*transfer.partner];
        head = std::max(head, int64_t{partner.busy_until});
        if (!partner.sender_rows.empty())
          head = std::max(head, int64_t{partner.sender_rows.back().end});
      }
      heads_[t] = head;
      const int64_t to_horizon = reach_.to_horizon[t];
      bound = std::max(bound, head + to_horizon);
      for (const ReceiverTiming& r : timing.receivers)
        tile_jobs_.push_back(
            {r.tile, {head + r.pointer, int64_t{r.ready} - r.pointer, to_horizon - r.ready}});
      const MachineJob send{head + timing.send_start, int64_t{timing.send_end} - timing.send_start,
                            to_horizon - timing.send_end};
      send_jobs_.push_back({transfer.source, send});
      // A paired transfer holds its partner from its offset to its horizon:
      // no payload of the partner overlaps that, placed before or after.
      if (transfer.partner)
        send_jobs_.push_back(
            {*transfer.partner, {head, int64_t{timing.horizon}, to_horizon - timing.horizon}});
    }
    // Cheapest first: once the node is cut, its exact bound does not matter.
    if (bound >= incumbent()) return bound;
    bound = std::max(bound, receive_bound());
    if (bound >= incumbent()) return bound;
    bound = std::max(bound, send_bound(tiles));
    if (bound >= incumbent()) return bound;
    bound = std::max(bound, memory_bound(frame, placed));
    if (bound >= incumbent()) return bound;
    return std::max(bound, clique_bound_of(remaining));
  }

  // Every tile's receive stream: the receives still to place follow the last
  // one placed (their heads say so) and one another.
  [[nodiscard]] int64_t receive_bound() {
    int64_t bound = 0;
    std::sort(tile_jobs_.begin(), tile_jobs_.end(),
              [](const TileJob& a, const TileJob& b) { return a.tile < b.tile; });
    for (size_t begin = 0; begin < tile_jobs_.size();) {
      size_t end = begin;
      machine_.clear();
      for (; end < tile_jobs_.size() && tile_jobs_[end].tile == tile_jobs_[begin].tile; ++end)
        machine_.push_back(tile_jobs_[end].job);
      bound = std::max(bound, preemptive_machine_bound(machine_));
      begin = end;
    }
    return bound;
  }

  // Every tile's send channel: the payloads still to place fit between the
  // placed ones (a send may go before a payload placed earlier).
  [[nodiscard]] int64_t send_bound(const std::vector<TileProgramSchedule>& tiles) {
    int64_t bound = 0;
    std::sort(send_jobs_.begin(), send_jobs_.end(),
              [](const TileJob& a, const TileJob& b) { return a.tile < b.tile; });
    for (size_t begin = 0; begin < send_jobs_.size();) {
      const uint16_t tile = send_jobs_[begin].tile;
      size_t end = begin;
      machine_.clear();
      for (; end < send_jobs_.size() && send_jobs_[end].tile == tile; ++end)
        machine_.push_back(send_jobs_[end].job);
      blocked_.clear();
      for (const ScheduledSenderRow& row : tiles[tile].sender_rows)
        blocked_.push_back({row.offset, row.end});
      bound = std::max(bound, preemptive_bound_around(machine_, blocked_));
      begin = end;
    }
    return bound;
  }

  // Every memory element shared by two transfers or more: the uses still to
  // place overlap neither one another nor the placed ones (a use may go
  // before one placed earlier).
  [[nodiscard]] int64_t memory_bound(const Frame& frame, Mask placed) {
    int64_t bound = 0;
    for (const Resource& r : model_.resources) {
      if (r.kind != ResourceKind::MemoryElement) continue;
      machine_.clear();
      blocked_.clear();
      for (const ResourceUse& u : r.uses) {
        if ((placed & bit(u.transfer)) == 0) {
          machine_.push_back({heads_[u.transfer] + u.start, int64_t{u.end} - u.start,
                              reach_.to_horizon[u.transfer] - u.end});
          continue;
        }
        const int64_t offset = int64_t{frame.schedule.placements[u.transfer]->start} -
                               model_.timings[u.transfer].send_start;
        blocked_.push_back({offset + u.start, offset + u.end});
      }
      if (machine_.empty()) continue;
      std::sort(blocked_.begin(), blocked_.end(),
                [](const Blocked& a, const Blocked& b) { return a.start < b.start; });
      bound = std::max(bound, preemptive_bound_around(machine_, blocked_));
    }
    return bound;
  }

  // Cliques of pairwise conflicting transfers among those still to place,
  // grown greedily (longest first) from each of them, as in the clique bound
  // with the node's heads.
  [[nodiscard]] int64_t clique_bound_of(Mask remaining) {
    int64_t bound = 0;
    seen_.clear();
    for (size_t seed : by_length_) {
      if ((remaining & bit(seed)) == 0) continue;
      Mask clique = bit(seed);
      Mask open = conflicts_[seed] & remaining;
      for (size_t t : by_length_) {
        if ((open & bit(t)) == 0) continue;
        clique |= bit(t);
        open &= conflicts_[t];
      }
      if (std::popcount(clique) < 2 || std::ranges::find(seen_, clique) != seen_.end()) continue;
      seen_.push_back(clique);
      machine_.clear();
      for (size_t t = 0; t < n_; ++t) {
        if ((clique & bit(t)) == 0) continue;
        uint32_t least = kNeverFirst;
        for (size_t u = 0; u < n_; ++u)
          if (u != t && (clique & bit(u)) != 0) least = std::min(least, delays_[t * n_ + u]);
        const int64_t body = least == kNeverFirst ? 0 : int64_t{least};
        machine_.push_back({heads_[t], body, reach_.to_horizon[t] - body});
      }
      bound = std::max(bound, preemptive_machine_bound(machine_));
      if (bound >= incumbent()) return bound;
      bound = std::max(bound, path_bound(clique));
      if (bound >= incumbent()) return bound;
    }
    return bound;
  }

  // The clique's members in offset order form a path: the first at or after
  // its head, each next one at least the conflict delay after the one before,
  // the horizon at least the last one's reach past it. Each member then has
  // one successor and one predecessor, the path's ends the head and the reach
  // (an assignment with one more row and column for them): the least such
  // assignment is never above the path.
  [[nodiscard]] int64_t path_bound(Mask clique) {
    constexpr int64_t kForbiddenCost = std::numeric_limits<int64_t>::max() / 8;
    members_.clear();
    for (size_t t = 0; t < n_; ++t)
      if ((clique & bit(t)) != 0) members_.push_back(t);
    const size_t k = members_.size();
    const size_t size = k + 1;
    cost_.assign(size * size, kForbiddenCost);
    for (size_t i = 0; i < k; ++i) {
      for (size_t j = 0; j < k; ++j) {
        const uint32_t delay = delays_[members_[i] * n_ + members_[j]];
        if (i != j && delay != kNeverFirst) cost_[i * size + j] = delay;
      }
      cost_[i * size + k] = reach_.to_horizon[members_[i]];
      cost_[k * size + i] = heads_[members_[i]];
    }
    return least_assignment(cost_, size);
  }

  // Searches every canonical extension of the prefix in `frames_[depth]`
  // for a schedule shorter than the incumbent.
  void expand(size_t depth) {
    for (const Child& child : children_of(depth)) {
      if (stopped() || child.bound >= incumbent()) return;
      if (keep_children_) {
        std::swap(frames_[depth + 1], kept_[depth][child.slot]);
      } else {
        frames_[depth + 1] = frames_[depth];
        if (!place(frames_[depth + 1], child.transfer)) continue;
      }
      placed_ |= bit(child.transfer);
      order_.push_back(child.transfer);
      expand(depth + 1);
      order_.pop_back();
      placed_ &= ~bit(child.transfer);
    }
  }

  // The canonical one-transfer extensions of the prefix in `frames_[depth]`
  // that are not cut, best bound first, each placed in `kept_[depth]`;
  // complete orders among them are finished at once.
  [[nodiscard]] std::vector<Child> children_of(size_t depth) {
    const Mask placed = placed_;
    std::vector<Child> children;
    for (size_t t = 0; t < n_ && !stopped(); ++t) {
      if ((placed & bit(t)) != 0 || (predecessors_[t] & ~placed) != 0 || !canonical(t)) continue;
      *trial_ = frames_[depth];
      if (!place(*trial_, t)) continue;
      const bool leaf = depth + 1 == n_;
      const int64_t bound =
          leaf ? int64_t{trial_->schedule.builder.horizon()} : node_bound(*trial_, placed | bit(t));
      if (bound >= incumbent()) continue;
      if (leaf) {
        finish_leaf(t);
        continue;
      }
      const size_t slot = children.size();
      children.push_back({bound, trial_->schedule.placements[t]->start, t, slot});
      if (!keep_children_) continue;
      // The child's placed prefix is kept for its turn, not placed again.
      std::vector<Frame>& kept = kept_[depth];
      if (slot < kept.size()) {
        std::swap(kept[slot], *trial_);
      } else {
        kept.push_back(*trial_);
      }
    }
    std::sort(children.begin(), children.end());
    return children;
  }

  // The complete order ending in `t`, shorter than the incumbent as placed:
  // the new incumbent once its programs encode. One whose programs break the
  // instruction-alignment rule is placed again with the rule checked while
  // placing, as every candidate of the explorer is, and counts with the
  // horizon it gets then.
  void finish_leaf(size_t t) {
    order_.push_back(t);
    const ExchangeResult<FinishedPhase> finished = trial_->schedule.builder.finish();
    if (finished) {
      improve(trial_->schedule.builder.horizon());
    } else if (finished.error().kind == ExchangeError::Kind::InstructionAlignment) {
      if (const std::optional<uint32_t> horizon =
              evaluate_order(phase_, order_, incumbent(), nullptr))
        improve(*horizon);
    }
    order_.pop_back();
  }

  // `order_`, of `horizon`, as the new incumbent if it is shorter.
  void improve(uint32_t horizon) {
    const std::lock_guard<std::mutex> hold(shared_.lock);
    if (horizon >= incumbent()) return;
    shared_.incumbent.store(horizon, std::memory_order_relaxed);
    shared_.best = order_;
  }

  const PreparedPhase& phase_;
  const PhaseInputs inputs_;
  const BoundModel& model_;
  const ExactBudget& budget_;
  SharedSearch& shared_;
  const size_t n_;
  /// Whether children's placed prefixes are kept until their turn (or placed
  /// again then).
  const bool keep_children_;
  const DependencyReach reach_;
  std::vector<Mask> predecessors_;
  std::vector<Mask> dependent_;
  std::vector<Mask> conflicts_;
  /// Row-major n x n: the conflict delay from the first to the second.
  std::vector<uint32_t> delays_;
  std::vector<size_t> by_length_;

  std::vector<Frame> frames_;
  /// Per depth, the placed prefixes of the children still to descend into.
  std::vector<std::vector<Frame>> kept_;
  std::unique_ptr<Frame> trial_;
  std::vector<size_t> order_;
  Mask placed_ = 0;

  // Scratch of `node_bound`.
  std::vector<int64_t> heads_;
  std::vector<TileJob> tile_jobs_;
  std::vector<TileJob> send_jobs_;
  std::vector<MachineJob> machine_;
  std::vector<Blocked> blocked_;
  std::vector<Mask> seen_;
  std::vector<size_t> members_;
  std::vector<int64_t> cost_;
};

// The top levels of the tree split for the threads of a search limited by
// time: enough prefixes for every thread to take many in turn.
constexpr size_t kSplitLevels = 2;

// Runs `search` on every thread, keeping the first exception.
void run_threads(const PreparedPhase& phase, const BoundModel& model, const ExactBudget& budget,
                 SharedSearch& shared, const std::vector<Task>& tasks) {
  std::atomic<size_t> next{0};
  const auto work = [&]() noexcept {
    try {
      BranchAndBound search(phase, model, budget, shared);
      for (size_t i = next++; i < tasks.size(); i = next++) search.run(tasks[i]);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(shared.lock);
      if (!shared.failure) shared.failure = std::current_exception();
      shared.stopped.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < budget.jobs; ++i) threads.emplace_back(work);
  } catch (...) {
    // Fewer threads: the ones there are take every task.
  }
  work();
  for (std::thread& t : threads) t.join();
  if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace

std::optional<ExactResult> solve_exactly(const PreparedPhase& phase, const BoundModel& model,
                                         std::span<const size_t> incumbent,
                                         uint32_t incumbent_horizon, const ExactBudget& budget) {
  const size_t n = phase.transfers.size();
  if (n == 0 || n > kExactMaxTransfers || model.timings.size() != n) return std::nullopt;
  SharedSearch shared;
  shared.incumbent = incumbent.empty() ? std::numeric_limits<uint32_t>::max() : incumbent_horizon;
  {
    BranchAndBound search(phase, model, budget, shared);
    if (budget.jobs <= 1) {
      search.run();
    } else {
      run_threads(phase, model, budget, shared, search.split(kSplitLevels));
    }
  }
  if (shared.stopped) return std::nullopt;
  const uint64_t nodes = shared.nodes.load();
  if (!shared.best.empty())
    return ExactResult{std::move(shared.best), shared.incumbent.load(), nodes,
                       ExactFinding::Improved};
  if (incumbent.empty()) return std::nullopt;
  return ExactResult{std::vector<size_t>(incumbent.begin(), incumbent.end()), incumbent_horizon,
                     nodes, ExactFinding::IncumbentOptimal};
}

}  // namespace vexa
