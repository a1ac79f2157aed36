#include "explore/order_search.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <queue>
#include <thread>

#include "explore/priority_orders.h"
#include "scheduling/order_materialization.h"
#include "support/wide_product.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;

// Evaluations every thread runs between two exchange points.
constexpr uint64_t kEpochEvaluations = 16;
// Accepted moves without a better current order before a thread restarts from
// a perturbed copy of its best order.
constexpr uint64_t kStallEvaluations = 400;
// Every this many restarts a thread starts from a new priority order, built
// with a random slack and noisy keys, instead of a shaken copy of its best.
constexpr uint64_t kRuleRestartPeriod = 2;
// The noise of those keys and the largest slack, in percent.
constexpr uint32_t kRestartNoisePercent = 50;
constexpr uint32_t kRestartMostSlackPercent = 300;
// A thread starts from its priority order only when it is at most this much
// longer than the start order (in percent).
constexpr uint64_t kRuleStartSlackPercent = 10;

// SplitMix64: small, fast and the same on every platform.
class SearchRandom {
 public:
  explicit SearchRandom(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, n); n > 0.
  size_t below(size_t n) { return static_cast<size_t>(multiply_wide(next(), n).high); }
  /// Uniform in (0, 1].
  double unit() { return (static_cast<double>(next() >> 11) + 1.0) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

// The seed of one thread, derived from the run's seed.
uint64_t thread_seed(uint64_t seed, size_t thread) {
  SearchRandom mix(seed ^ (0xD1B54A32D192ED03ull * (thread + 1)));
  return mix.next();
}

// Reorders a proposed sequence into the topological order that keeps each
// transfer as close to its proposed position as its dependencies allow: among
// the ready transfers the one proposed first goes next.
class TopologicalRepair {
 public:
  explicit TopologicalRepair(const SchedulingProblem& problem)
      : problem_(problem), key_(problem.transfers.size()), waiting_(problem.transfers.size()) {}

  void repair(std::vector<size_t>& sequence) {
    for (size_t i = 0; i < sequence.size(); ++i) key_[sequence[i]] = i;
    if (is_topological(sequence)) return;
    using Entry = std::pair<size_t, size_t>;  // (key, transfer)
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> ready;
    for (size_t t = 0; t < sequence.size(); ++t) {
      waiting_[t] = problem_.predecessors[t].size();
      if (waiting_[t] == 0) ready.push({key_[t], t});
    }
    sequence.clear();
    while (!ready.empty()) {
      const size_t t = ready.top().second;
      ready.pop();
      sequence.push_back(t);
      for (size_t s : problem_.successors[t])
        if (--waiting_[s] == 0) ready.push({key_[s], s});
    }
  }

 private:
  bool is_topological(std::span<const size_t> sequence) const {
    for (size_t t : sequence)
      for (size_t p : problem_.predecessors[t])
        if (key_[p] > key_[t]) return false;
    return true;
  }

  const SchedulingProblem& problem_;
  std::vector<size_t> key_;
  std::vector<size_t> waiting_;
};

// The position `index` of `order`.
std::vector<size_t>::iterator at(std::vector<size_t>& order, size_t index) {
  return order.begin() + static_cast<std::ptrdiff_t>(index);
}

// Moves the entry at `from` to `to`, shifting the ones between.
void move_entry(std::vector<size_t>& order, size_t from, size_t to) {
  if (from < to) {
    std::rotate(at(order, from), at(order, from + 1), at(order, to + 1));
  } else if (to < from) {
    std::rotate(at(order, to), at(order, from), at(order, from + 1));
  }
}

// One thread's state.
struct Worker {
  size_t index = 0;
  SearchRandom random{1};
  std::vector<size_t> current;
  uint32_t current_horizon = 0;
  std::vector<size_t> critical;
  std::vector<size_t> best;
  std::vector<size_t> best_critical;
  uint32_t best_horizon = 0;
  double best_seconds = 0;
  uint64_t evaluations = 0;
  uint64_t budget = 0;
  uint64_t stalled = 0;
  uint64_t restarts = 0;
  std::vector<size_t> candidate;
  std::vector<size_t> position;
  std::vector<std::optional<TransferPlacement>> placements;
};

// The shared best order and what the threads publish at exchange points.
struct SharedBest {
  FoundOrder rank;
  std::vector<size_t> order;
  std::vector<size_t> critical;
  double seconds = 0;
};

class Search {
 public:
  Search(const PreparedPhase& phase, std::span<const size_t> start, uint32_t start_horizon,
         const SearchLimits& limits, const std::function<void(const SearchProgress&)>& progress)
      : phase_(phase),
        limits_(limits),
        progress_(progress),
        workers_(std::max<size_t>(limits.jobs, 1)) {
    std::vector<std::optional<TransferPlacement>> placements;
    const std::vector<size_t> order(start.begin(), start.end());
    std::vector<size_t> critical;
    if (evaluate_order(phase_, order, std::numeric_limits<uint32_t>::max(), &placements))
      critical = critical_transfers(phase_.problem, placements);
    shared_ = {{start_horizon, 0, 0}, order, critical, 0};
    if (order.size() >= 2)
      for (const PriorityRule rule : kPriorityRules)
        if (std::optional<std::vector<size_t>> built = priority_order(phase_.inputs(), rule))
          rule_orders_.push_back(std::move(*built));
    const size_t jobs = workers_.size();
    for (size_t i = 0; i < jobs; ++i) {
      Worker& w = workers_[i];
      w.index = i;
      w.random = SearchRandom(thread_seed(limits.seed, i));
      w.current = order;
      w.current_horizon = start_horizon;
      w.critical = critical;
      w.best = order;
      w.best_critical = critical;
      w.best_horizon = start_horizon;
      if (limits.evaluations)
        w.budget = *limits.evaluations / jobs + (i < *limits.evaluations % jobs ? 1 : 0);
    }
  }

  SearchOutcome run() {
    started_ = Clock::now();
    if (shared_.rank.horizon <= limits_.target || phase_.problem.transfers.size() < 2)
      return outcome();
    if (interrupted()) {
      end_ = SearchEnd::Interrupted;
      return outcome();
    }
    const size_t jobs = workers_.size();
    std::barrier sync(static_cast<std::ptrdiff_t>(jobs), [this]() noexcept { exchange_or_stop(); });
    std::vector<std::thread> threads;
    threads.reserve(jobs - 1);
    size_t started = 1;
    try {
      for (; started < jobs; ++started)
        threads.emplace_back([this, index = started, &sync] { work_or_fail(index, sync); });
    } catch (...) {
      // No thread to be had: the search fails. The workers that never
      // started, and this thread's, leave the exchange points to the others.
      fail(std::current_exception());
      for (size_t i = started; i <= jobs; ++i) sync.arrive_and_drop();
    }
    if (started == jobs) work_or_fail(0, sync);
    for (std::thread& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
    return outcome();
  }

 private:
  // `work`, keeping what it throws for the caller of `run`: the thread
  // leaves the exchange points and the others stop at the next one.
  template <class Barrier>
  void work_or_fail(size_t index, Barrier& sync) noexcept {
    try {
      work(index, sync);
    } catch (...) {
      fail(std::current_exception());
      // Nothing throws between a thread's arrival at an exchange point and
      // its return from it, so this thread has not arrived at the current one.
      sync.arrive_and_drop();
    }
  }

  // Keeps the first exception of the search.
  void fail(std::exception_ptr failure) noexcept {
    const std::lock_guard<std::mutex> hold(failure_lock_);
    if (!failure_) failure_ = std::move(failure);
    failed_.store(true, std::memory_order_relaxed);
  }

  // The completion of an exchange point. Only here is `stop_` set, so every
  // thread leaves after the same exchange point.
  void exchange_or_stop() noexcept {
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        exchange();
        return;
      } catch (...) {
        fail(std::current_exception());
      }
    }
    stop_.store(true, std::memory_order_relaxed);
  }

  bool interrupted() const {
    return limits_.interrupt != nullptr && limits_.interrupt->load(std::memory_order_relaxed);
  }

  template <class Barrier>
  void work(size_t index, Barrier& sync) {
    Worker& w = workers_[index];
    TopologicalRepair repair(phase_.problem);
    w.position.resize(w.current.size());
    // Thread 0 searches from the start order, the others from the priority
    // orders in turn, when these are not much longer.
    if (index != 0 && !rule_orders_.empty() && has_budget(w))
      start_from_rule(w, rule_orders_[(index - 1) % rule_orders_.size()]);
    while (!stop_.load(std::memory_order_relaxed)) {
      run_epoch(w, repair);
      sync.arrive_and_wait();
      adopt_shared(w, repair);
    }
  }

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  bool out_of_time() const {
    return !limits_.evaluations && Clock::now() - started_ >= limits_.time;
  }

  // The progress of the search through its budget, 0 to 1.
  double progress(const Worker& w) const {
    if (limits_.evaluations)
      return w.budget == 0 ? 1.0
                           : static_cast<double>(w.evaluations) / static_cast<double>(w.budget);
    return std::min(1.0, elapsed() / std::chrono::duration<double>(limits_.time).count());
  }

  bool has_budget(const Worker& w) const {
    return limits_.evaluations ? w.evaluations < w.budget : !out_of_time();
  }

  void run_epoch(Worker& w, TopologicalRepair& repair) {
    for (uint64_t e = 0; e < kEpochEvaluations && has_budget(w); ++e) {
      if (w.best_horizon <= limits_.target || interrupted()) return;
      if (w.stalled >= kStallEvaluations) {
        restart(w, repair);
        continue;
      }
      propose(w, repair);
      // A proposal the repair turned back into the current order counts as
      // tried, so that a budget always runs out.
      if (w.candidate == w.current) {
        ++w.evaluations;
        continue;
      }
      // Annealing: a worse order is accepted up to a random slack that
      // shrinks as the budget is used up.
      const double temperature =
          std::max(0.0, 0.004 * static_cast<double>(w.current_horizon) * (1.0 - progress(w)));
      const double slack = -temperature * std::log(w.random.unit());
      const uint64_t limit64 = uint64_t{w.current_horizon} + static_cast<uint64_t>(slack) + 1;
      const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(limit64, 0xFFFFFFFFu));
      ++w.evaluations;
      const std::optional<uint32_t> horizon =
          evaluate_order(phase_, w.candidate, limit, &w.placements);
      if (!horizon) {
        ++w.stalled;
        continue;
      }
      w.stalled = *horizon < w.current_horizon ? 0 : w.stalled + 1;
      std::swap(w.current, w.candidate);
      w.current_horizon = *horizon;
      w.critical = critical_transfers(phase_.problem, w.placements);
      if (*horizon < w.best_horizon) remember_best(w);
    }
  }

  // The priority order as the thread's current order, if it is placeable and
  // not much longer than the start.
  void start_from_rule(Worker& w, const std::vector<size_t>& order) {
    ++w.evaluations;
    const uint64_t limit = uint64_t{w.current_horizon} * (100 + kRuleStartSlackPercent) / 100 + 1;
    const std::optional<uint32_t> horizon =
        evaluate_order(phase_, order, static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFFu)),
                       &w.placements);
    if (!horizon) return;
    w.current = order;
    w.current_horizon = *horizon;
    w.critical = critical_transfers(phase_.problem, w.placements);
    if (*horizon < w.best_horizon) remember_best(w);
  }

  // A new current order: now and then one built by a random priority rule,
  // else the thread's best with every position shaken by up to a tenth of
  // the order.
  void restart(Worker& w, TopologicalRepair& repair) {
    w.stalled = 0;
    ++w.restarts;
    if (!rule_orders_.empty() && w.restarts % kRuleRestartPeriod == 0) {
      const PriorityRule rule{
          w.random.below(2) == 0 ? PriorityKey::LargestArea : PriorityKey::RemainingWork,
          static_cast<uint32_t>(w.random.below(kRestartMostSlackPercent + 1)), kRestartNoisePercent,
          w.random.next()};
      if (std::optional<std::vector<size_t>> built = priority_order(phase_.inputs(), rule)) {
        w.candidate = std::move(*built);
        place_restart(w);
        return;
      }
    }
    const size_t n = w.best.size();
    const size_t spread = std::max<size_t>(2, n / 10);
    std::vector<std::pair<size_t, size_t>> keyed(n);
    for (size_t i = 0; i < n; ++i) keyed[i] = {i + w.random.below(spread), w.best[i]};
    std::sort(keyed.begin(), keyed.end());
    w.candidate.resize(n);
    for (size_t i = 0; i < n; ++i) w.candidate[i] = keyed[i].second;
    repair.repair(w.candidate);
    place_restart(w);
  }

  // The restart order in `w.candidate` becomes the current one when it can be placed.
  void place_restart(Worker& w) {
    ++w.evaluations;
    const std::optional<uint32_t> horizon =
        evaluate_order(phase_, w.candidate, std::numeric_limits<uint32_t>::max(), &w.placements);
    if (!horizon) return;
    std::swap(w.current, w.candidate);
    w.current_horizon = *horizon;
    w.critical = critical_transfers(phase_.problem, w.placements);
    if (*horizon < w.best_horizon) remember_best(w);
  }

  void remember_best(Worker& w) const {
    w.best = w.current;
    w.best_critical = w.critical;
    w.best_horizon = w.current_horizon;
    w.best_seconds = elapsed();
  }

  // A neighbour of the current order in `w.candidate`, topologically repaired.
  void propose(Worker& w, TopologicalRepair& repair) {
    const size_t n = w.current.size();
    w.candidate = w.current;
    for (size_t i = 0; i < n; ++i) w.position[w.current[i]] = i;
    auto pick_critical = [&]() -> size_t {
      if (w.critical.empty()) return w.position[w.random.below(n)];
      return w.position[w.critical[w.random.below(w.critical.size())]];
    };
    const size_t reach = std::max<size_t>(2, n / 4);
    const size_t kind = w.random.below(100);
    if (kind < 15 && w.critical.size() >= 2) {
      // Two neighbours on the critical path swap places: the transfer that
      // waited for the tile its predecessor held goes just before it, or the
      // predecessor just after it.
      const size_t k = w.random.below(w.critical.size() - 1);
      const size_t later = w.position[w.critical[k]], earlier = w.position[w.critical[k + 1]];
      if (w.random.below(2) == 0) {
        move_entry(w.candidate, later, earlier);
      } else {
        move_entry(w.candidate, earlier, later);
      }
    } else if (kind < 30) {  // a critical transfer earlier
      const size_t from = pick_critical();
      const size_t by = 1 + w.random.below(std::min(reach, std::max<size_t>(from, 1)));
      move_entry(w.candidate, from, from >= by ? from - by : 0);
    } else if (kind < 45) {  // a critical transfer later
      const size_t from = pick_critical();
      const size_t by = 1 + w.random.below(reach);
      move_entry(w.candidate, from, std::min(n - 1, from + by));
    } else if (kind < 65) {  // swap a critical transfer with one nearby
      const size_t a = pick_critical();
      const size_t lo = a >= reach ? a - reach : 0, hi = std::min(n - 1, a + reach);
      const size_t b = lo + w.random.below(hi - lo + 1);
      std::swap(w.candidate[a], w.candidate[b]);
    } else if (kind < 85) {  // move a block
      const size_t length = 2 + w.random.below(std::min<size_t>(7, n - 1));
      const size_t len = std::min(length, n - 1);
      const size_t from = w.random.below(n - len + 1);
      const size_t to = w.random.below(n - len + 1);
      std::vector<size_t> block(at(w.candidate, from), at(w.candidate, from + len));
      w.candidate.erase(at(w.candidate, from), at(w.candidate, from + len));
      w.candidate.insert(at(w.candidate, std::min(to, w.candidate.size())), block.begin(),
                         block.end());
    } else {  // any transfer anywhere
      move_entry(w.candidate, w.random.below(n), w.random.below(n));
    }
    repair.repair(w.candidate);
  }

  // Runs on one thread while every thread waits at the exchange point.
  void exchange() {
    ++epoch_;
    uint64_t evaluations = 0;
    bool budget_left = false;
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = workers_[i];
      evaluations += w.evaluations;
      budget_left = budget_left || has_budget(w);
      const FoundOrder found{w.best_horizon, epoch_, i};
      if (better_found(found, shared_.rank)) {
        shared_.rank = found;
        shared_.order = w.best;
        shared_.critical = w.best_critical;
        shared_.seconds = w.best_seconds;
      }
    }
    evaluations_ = evaluations;
    if (progress_) progress_({shared_.rank.horizon, limits_.target, evaluations, elapsed()});
    if (!budget_left || shared_.rank.horizon <= limits_.target) {
      stop_.store(true, std::memory_order_relaxed);
    } else if (interrupted()) {
      end_ = SearchEnd::Interrupted;
      stop_.store(true, std::memory_order_relaxed);
    }
  }

  // A thread behind the shared best takes it over half of the time.
  void adopt_shared(Worker& w, TopologicalRepair&) {
    if (shared_.rank.horizon >= w.best_horizon) return;
    if (w.random.below(2) != 0) return;
    w.current = shared_.order;
    w.current_horizon = shared_.rank.horizon;
    w.critical = shared_.critical;
    w.best = shared_.order;
    w.best_critical = shared_.critical;
    w.best_horizon = shared_.rank.horizon;
    w.best_seconds = shared_.seconds;
    w.stalled = 0;
  }

  SearchOutcome outcome() const {
    uint64_t evaluations = 0;
    for (const Worker& w : workers_) evaluations += w.evaluations;
    return {shared_.order, shared_.rank.horizon, evaluations, shared_.seconds, end_};
  }

  const PreparedPhase& phase_;
  const SearchLimits& limits_;
  const std::function<void(const SearchProgress&)>& progress_;
  std::vector<Worker> workers_;
  /// One order per priority rule, for starts and restarts.
  std::vector<std::vector<size_t>> rule_orders_;
  SharedBest shared_;
  Clock::time_point started_;
  std::atomic<bool> stop_{false};
  SearchEnd end_ = SearchEnd::Finished;
  // The first exception of any thread, rethrown by `run`.
  std::mutex failure_lock_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
  uint64_t epoch_ = 0;
  uint64_t evaluations_ = 0;
};

}  // namespace

bool better_found(const FoundOrder& a, const FoundOrder& b) {
  if (a.horizon != b.horizon) return a.horizon < b.horizon;
  if (a.epoch != b.epoch) return a.epoch < b.epoch;
  return a.thread < b.thread;
}

std::vector<size_t> critical_transfers(
    const SchedulingProblem& problem,
    std::span<const std::optional<TransferPlacement>> placements) {
  std::optional<size_t> last;
  for (size_t t = 0; t < placements.size(); ++t) {
    if (!placements[t]) continue;
    if (!last || placements[t]->finish > placements[*last]->finish) last = t;
  }
  std::vector<size_t> path;
  std::vector<bool> seen(placements.size(), false);
  while (last && !seen[*last]) {
    const size_t t = *last;
    seen[t] = true;
    path.push_back(t);
    last = placements[t]->critical_predecessor;
    if (last) continue;
    for (size_t p : problem.predecessors[t])
      if (placements[p] && (!last || placements[p]->finish > placements[*last]->finish)) last = p;
  }
  return path;
}

std::optional<uint32_t> evaluate_order(const PreparedPhase& phase, std::span<const size_t> order,
                                       uint32_t limit,
                                       std::vector<std::optional<TransferPlacement>>* placements) {
  // The deferred alignment check first; the incremental one only for programs
  // that break the alignment rule, as the production pipeline does.
  for (const EncodingValidation validation :
       {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
    LoweringResult<std::optional<TrialSchedule>> schedule =
        materialize_shorter_order({phase.topology, phase.problem, phase.receive}, order, validation,
                                  limit, CandidateFailure::Exact);
    if (schedule) {
      if (!*schedule) return std::nullopt;
      if (placements) *placements = std::move((*schedule)->schedule.placements);
      return (*schedule)->schedule.horizon;
    }
    if (!schedule.error().is_instruction_alignment()) return std::nullopt;
  }
  return std::nullopt;
}

SearchOutcome search_orders(const PreparedPhase& phase, std::span<const size_t> start,
                            uint32_t start_horizon, const SearchLimits& limits,
                            const std::function<void(const SearchProgress&)>& progress) {
  return Search(phase, start, start_horizon, limits, progress).run();
}

}  // namespace vexa
