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
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>

#include "explore/placement_surrogate.h"
#include "explore/priority_orders.h"
#include "explore/schedule_construction.h"
#include "explore/transfer_timing.h"
#include "scheduling/order_materialization.h"
#include "support/splitmix64.h"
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
// The share of the budget spent building schedules on the placement
// surrogate (constructions and rebuilt neighbourhoods): on a large phase most
// of it, first, since moving single transfers gains little there; on a small
// one a little, last, since the builder's few cycles of its own decide
// between its orders and moves find them.
constexpr double kSurrogateShare = 0.95;
constexpr double kSmallPhaseSurrogateShare = 0.1;
// From this many transfers on, a phase is large: moved transfers are placed
// on the surrogate first, and only a shorter order by the builder.
constexpr size_t kLargePhaseTransfers = 256;
// Of every this many surrogate steps, the first builds a new schedule from a
// start rule, the next ones up to `kShakeSteps` rebuild the thread's best plan
// from its own start cycles shaken by a little noise, and the rest free and
// place again a neighbourhood of it.
constexpr uint64_t kConstructionPeriod = 8;
constexpr uint64_t kShakeSteps = 6;
// The noise of a shake, in tenths of a percent of the horizon: one of these.
constexpr uint64_t kShakeNoisePermille[] = {1, 2, 5};
// A shaken or rebuilt plan replaces the thread's plan when it is at most
// this much longer (in tenths of a percent), shrinking to nothing as the
// surrogate's share of the budget is used: plans of equal horizon are many,
// and moving among them is what finds the shorter ones.
constexpr double kPlanTolerancePermille = 2;
// The most right-and-left passes of one construction.
constexpr size_t kJustifyRounds = 40;
// The largest noise of a construction's keys, in percent.
constexpr uint64_t kConstructionNoisePercent = 60;

// The names of what found a schedule.
constexpr std::string_view kProduction = "production";
constexpr std::string_view kStartPriority = "start-priority-rule";
constexpr std::string_view kRestartShaken = "restart-shaken-best";
constexpr std::string_view kRestartPriority = "restart-priority-rule";
constexpr std::string_view kMoveCriticalSwap = "move-critical-swap";
constexpr std::string_view kMoveEarlier = "move-earlier";
constexpr std::string_view kMoveLater = "move-later";
constexpr std::string_view kMoveSwap = "move-swap";
constexpr std::string_view kMoveBlock = "move-block";
constexpr std::string_view kMoveAny = "move-any";
constexpr std::string_view kLnsCriticalTile = "lns-critical-tile";
constexpr std::string_view kLnsWindow = "lns-window";
constexpr std::string_view kLnsShake = "lns-shake";

// splitmix64: small, fast and the same on every platform.
class SearchRandom {
 public:
  explicit SearchRandom(uint64_t seed) : state_(seed) {}
  uint64_t next() { return splitmix64(state_); }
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
  /// What produced the current order and the best one.
  std::string_view current_by = kProduction;
  std::string_view best_by = kProduction;
  /// The thread's constructions on the surrogate, and the best of them.
  std::optional<Constructor> constructor;
  std::optional<SurrogatePlan> plan;
  std::string_view plan_by = kProduction;
  uint64_t surrogate_steps = 0;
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
  std::string_view found_by = kProduction;
  /// The surrogate plan that gave `order`, when one did.
  std::optional<SurrogatePlan> plan;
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
    shared_ = {{start_horizon, 0, 0}, order, critical, 0, kProduction, std::nullopt};
    if (order.size() >= 2) build_surrogate(order);
    large_ = order.size() >= kLargePhaseTransfers;
    surrogate_share_ = large_ ? kSurrogateShare : kSmallPhaseSurrogateShare;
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
      if (model_) w.constructor.emplace(*model_, *mirror_);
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

  // Whether the thread's next step is one on the surrogate: on a large phase
  // the first part of the budget, on a small one the last.
  bool on_surrogate(const Worker& w) const {
    const double p = progress(w);
    return large_ ? p < surrogate_share_ : p >= 1 - surrogate_share_;
  }

  // The placement surrogate of the phase, its timings read back from the
  // schedule of `order`; none when that cannot be had.
  void build_surrogate(std::span<const size_t> order) {
    for (const EncodingValidation validation :
         {EncodingValidation::Deferred, EncodingValidation::Incremental}) {
      LoweringResult<TrialSchedule> trial =
          materialize_schedule_order(phase_.inputs(), order, validation);
      if (!trial) {
        if (trial.error().is_instruction_alignment()) continue;
        return;
      }
      LoweringResult<std::vector<TransferTiming>> timings =
          transfer_timings(trial->schedule, phase_.transfers);
      if (!timings) return;
      model_.emplace(surrogate_model(phase_.problem, phase_.transfers, *timings));
      mirror_.emplace(mirrored_model(*model_));
      resource_users_.resize(model_->resource_kind.size());
      for (size_t t = 0; t < model_->transfer_count(); ++t)
        for (const SurrogateUse& u : model_->uses_of(t)) resource_users_[u.resource].push_back(t);
      return;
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
      if (w.constructor && on_surrogate(w)) {
        surrogate_step(w);
        continue;
      }
      if (w.stalled >= kStallEvaluations) {
        restart(w, repair);
        continue;
      }
      const std::string_view by = propose(w, repair);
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
      if (w.constructor && large_) {
        surrogate_move(w, limit, by);
        continue;
      }
      const std::optional<uint32_t> horizon =
          evaluate_order(phase_, w.candidate, limit, &w.placements);
      if (!horizon) {
        ++w.stalled;
        continue;
      }
      w.stalled = *horizon < w.current_horizon ? 0 : w.stalled + 1;
      std::swap(w.current, w.candidate);
      w.current_horizon = *horizon;
      w.current_by = by;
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
    w.current_by = kStartPriority;
    w.critical = critical_transfers(phase_.problem, w.placements);
    if (*horizon < w.best_horizon) remember_best(w);
  }

  // One step on the surrogate: a new schedule from a random start rule, or a
  // neighbourhood of the thread's best plan freed and placed again. A plan
  // shorter than the thread's best order is placed by the builder, and only
  // that horizon counts.
  void surrogate_step(Worker& w) {
    ++w.evaluations;
    ++w.surrogate_steps;
    Constructor& c = *w.constructor;
    const SurrogateModel& model = *model_;
    bool improved = false;
    const uint64_t phase = w.surrogate_steps % kConstructionPeriod;
    if (!w.plan || phase == 1) {
      // The area rule builds the best schedules of multicast phases: half
      // of the constructions use it, and a little noise.
      const StartRule rule = w.random.below(2) == 0
                                 ? StartRule::Area
                                 : kStartRules[w.random.below(std::size(kStartRules))];
      const double noise =
          static_cast<double>(w.random.below(kConstructionNoisePercent + 1)) / 100.0;
      const std::vector<double> keys = start_keys(model, rule, noise * noise, w.random.next());
      SurrogatePlan built = c.build(keyed_order(model, keys));
      c.justify(built, kJustifyRounds);
      if (!w.plan || built.horizon < w.plan->horizon) {
        w.plan = std::move(built);
        w.plan_by = start_rule_name(rule);
        improved = true;
      }
    } else if (phase <= kShakeSteps) {
      const uint64_t permille = kShakeNoisePermille[w.random.below(std::size(kShakeNoisePermille))];
      const double spread =
          static_cast<double>(w.plan->horizon) * static_cast<double>(permille) / 1000;
      std::vector<double> keys(model.transfer_count());
      for (size_t t = 0; t < keys.size(); ++t)
        keys[t] = -(static_cast<double>(w.plan->offsets[t]) + spread * w.random.unit());
      SurrogatePlan built = c.build(keyed_order(model, keys));
      c.justify(built, kJustifyRounds / 4);
      if (built.horizon <= plan_limit(w)) {
        w.plan = std::move(built);
        w.plan_by = kLnsShake;
        improved = true;
      }
    } else {
      const bool by_tile = w.random.below(2) == 0;
      const std::vector<size_t> freed =
          by_tile ? critical_tile_transfers(w, *w.plan) : window_transfers(w, *w.plan);
      const StartRule rule = kStartRules[w.random.below(std::size(kStartRules))];
      const std::vector<double> keys = start_keys(model, rule, 0.5, w.random.next());
      if (c.rebuild(*w.plan, freed, keys, plan_limit(w))) {
        w.plan_by = by_tile ? kLnsCriticalTile : kLnsWindow;
        improved = true;
      }
    }
    if (!improved || w.plan->horizon >= w.best_horizon) return;
    const std::optional<uint32_t> horizon =
        evaluate_order(phase_, w.plan->order, w.best_horizon, &w.placements);
    if (!horizon) return;
    w.current = w.plan->order;
    w.current_horizon = *horizon;
    w.current_by = w.plan_by;
    w.critical = critical_transfers(phase_.problem, w.placements);
    w.stalled = 0;
    remember_best(w);
  }

  // The candidate placed on the surrogate: accepted below `limit`, and placed
  // by the builder when it is shorter than the thread's best order.
  void surrogate_move(Worker& w, uint32_t limit, std::string_view by) {
    const uint32_t horizon = w.constructor->as_builder(w.candidate);
    if (horizon >= limit) {
      ++w.stalled;
      return;
    }
    w.stalled = horizon < w.current_horizon ? 0 : w.stalled + 1;
    std::swap(w.current, w.candidate);
    w.current_horizon = horizon;
    w.current_by = by;
    w.critical = binding_chain(*model_, w.constructor->offsets(), w.constructor->binders());
    if (horizon >= w.best_horizon) return;
    const std::optional<uint32_t> real =
        evaluate_order(phase_, w.current, w.best_horizon, &w.placements);
    if (!real) return;
    w.current_horizon = *real;
    remember_best(w);
  }

  // The longest horizon a plan replacing the thread's may have.
  uint32_t plan_limit(const Worker& w) const {
    const double left = std::max(0.0, 1 - progress(w) / surrogate_share_);
    const double slack =
        static_cast<double>(w.plan->horizon) * kPlanTolerancePermille / 1000 * left;
    return w.plan->horizon + static_cast<uint32_t>(slack);
  }

  // The transfer of `plan` that ends last.
  size_t last_transfer(const SurrogatePlan& plan) const {
    size_t last = 0;
    for (size_t t = 0; t < plan.offsets.size(); ++t)
      if (uint64_t{plan.offsets[t]} + model_->horizon[t] >
          uint64_t{plan.offsets[last]} + model_->horizon[last])
        last = t;
    return last;
  }

  // The transfers on one channel of the transfer that ends last (the
  // busiest, or now and then another), and those on one more channel of a
  // random one of them.
  std::vector<size_t> critical_tile_transfers(Worker& w, const SurrogatePlan& plan) const {
    const SurrogateModel& model = *model_;
    const std::span<const SurrogateUse> uses = model.uses_of(last_transfer(plan));
    size_t pick = 0;
    for (size_t k = 1; k < uses.size(); ++k)
      if (model.resource_load[uses[k].resource] > model.resource_load[uses[pick].resource])
        pick = k;
    if (w.random.below(3) == 0) pick = w.random.below(uses.size());
    std::vector<size_t> freed = resource_users_[uses[pick].resource];
    if (!freed.empty()) {
      const std::span<const SurrogateUse> more = model.uses_of(freed[w.random.below(freed.size())]);
      const std::vector<size_t>& second =
          resource_users_[more[w.random.below(more.size())].resource];
      freed.insert(freed.end(), second.begin(), second.end());
    }
    std::sort(freed.begin(), freed.end());
    freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
    return freed;
  }

  // The transfers whose span meets a random window of the plan.
  std::vector<size_t> window_transfers(Worker& w, const SurrogatePlan& plan) const {
    const uint64_t width = std::max<uint64_t>(1, plan.horizon / 16);
    const uint64_t from = w.random.below(plan.horizon + 1);
    std::vector<size_t> freed;
    for (size_t t = 0; t < plan.offsets.size(); ++t) {
      const uint64_t start = plan.offsets[t], end = start + model_->horizon[t];
      if (start < from + width && from < end) freed.push_back(t);
    }
    // At most a tenth of the phase, chosen at random.
    const size_t most = std::max<size_t>(8, plan.offsets.size() / 10);
    for (size_t i = 0; i < freed.size() && i < most; ++i)
      std::swap(freed[i], freed[i + w.random.below(freed.size() - i)]);
    if (freed.size() > most) freed.resize(most);
    return freed;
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
        place_restart(w, kRestartPriority);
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
    place_restart(w, kRestartShaken);
  }

  // The restart order in `w.candidate` becomes the current one when it can be placed.
  void place_restart(Worker& w, std::string_view by) {
    ++w.evaluations;
    const std::optional<uint32_t> horizon =
        evaluate_order(phase_, w.candidate, std::numeric_limits<uint32_t>::max(), &w.placements);
    if (!horizon) return;
    std::swap(w.current, w.candidate);
    w.current_horizon = *horizon;
    w.current_by = by;
    w.critical = critical_transfers(phase_.problem, w.placements);
    if (*horizon < w.best_horizon) remember_best(w);
  }

  void remember_best(Worker& w) const {
    w.best = w.current;
    w.best_critical = w.critical;
    w.best_horizon = w.current_horizon;
    w.best_seconds = elapsed();
    w.best_by = w.current_by;
  }

  // A neighbour of the current order in `w.candidate`, topologically
  // repaired; returns the move's name.
  std::string_view propose(Worker& w, TopologicalRepair& repair) {
    const size_t n = w.current.size();
    w.candidate = w.current;
    for (size_t i = 0; i < n; ++i) w.position[w.current[i]] = i;
    auto pick_critical = [&]() -> size_t {
      if (w.critical.empty()) return w.position[w.random.below(n)];
      return w.position[w.critical[w.random.below(w.critical.size())]];
    };
    const size_t reach = std::max<size_t>(2, n / 4);
    const size_t kind = w.random.below(100);
    std::string_view move = kMoveAny;
    if (kind < 15 && w.critical.size() >= 2) {
      // Two neighbours on the critical path swap places: the transfer that
      // waited for the tile its predecessor held goes just before it, or the
      // predecessor just after it.
      const size_t k = w.random.below(w.critical.size() - 1);
      const size_t later = w.position[w.critical[k]], earlier = w.position[w.critical[k + 1]];
      move = kMoveCriticalSwap;
      if (w.random.below(2) == 0) {
        move_entry(w.candidate, later, earlier);
      } else {
        move_entry(w.candidate, earlier, later);
      }
    } else if (kind < 30) {  // a critical transfer earlier
      move = kMoveEarlier;
      const size_t from = pick_critical();
      const size_t by = 1 + w.random.below(std::min(reach, std::max<size_t>(from, 1)));
      move_entry(w.candidate, from, from >= by ? from - by : 0);
    } else if (kind < 45) {  // a critical transfer later
      move = kMoveLater;
      const size_t from = pick_critical();
      const size_t by = 1 + w.random.below(reach);
      move_entry(w.candidate, from, std::min(n - 1, from + by));
    } else if (kind < 65) {  // swap a critical transfer with one nearby
      move = kMoveSwap;
      const size_t a = pick_critical();
      const size_t lo = a >= reach ? a - reach : 0, hi = std::min(n - 1, a + reach);
      const size_t b = lo + w.random.below(hi - lo + 1);
      std::swap(w.candidate[a], w.candidate[b]);
    } else if (kind < 85) {  // move a block
      move = kMoveBlock;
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
    return move;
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
        shared_.found_by = w.best_by;
        shared_.plan.reset();
        if (w.plan && w.plan->order == w.best) shared_.plan = w.plan;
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
    w.best_by = shared_.found_by;
    w.current_by = shared_.found_by;
    if (shared_.plan) {
      w.plan = shared_.plan;
      w.plan_by = shared_.found_by;
    }
    w.stalled = 0;
  }

  SearchOutcome outcome() const {
    uint64_t evaluations = 0;
    for (const Worker& w : workers_) evaluations += w.evaluations;
    return {shared_.order, shared_.rank.horizon,         evaluations, shared_.seconds,
            end_,          std::string(shared_.found_by)};
  }

  const PreparedPhase& phase_;
  const SearchLimits& limits_;
  const std::function<void(const SearchProgress&)>& progress_;
  std::vector<Worker> workers_;
  /// One order per priority rule, for starts and restarts.
  std::vector<std::vector<size_t>> rule_orders_;
  /// The placement surrogate and its mirror; none when the start order's
  /// timings could not be read back.
  std::optional<SurrogateModel> model_;
  std::optional<SurrogateModel> mirror_;
  /// Whether the phase is large, and the share of the budget spent on the surrogate.
  bool large_ = false;
  double surrogate_share_ = 0;
  /// Per surrogate resource, the transfers that use it.
  std::vector<std::vector<size_t>> resource_users_;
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
