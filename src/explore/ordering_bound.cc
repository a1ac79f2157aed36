/*
 * Finds the smallest value, over the allowed orders of a set of items, of the largest coordinate
 * plus tail, and offers two cheaper bounds for jobs with a head, a body and a tail on one machine.
 * The exact search is a depth-first branch and bound that pays for its nodes from the caller's
 * budget. The machine bounds work without it, one as a plain sum, the other by simulating a
 * preemptive schedule.
 */
#include "explore/ordering_bound.h"

#include <algorithm>
#include <numeric>
#include <queue>

namespace vexa {
namespace {

// Depth-first search over orders with the partial horizon and a look-ahead as
// pruning bounds.
class OrderSearch {
 public:
  OrderSearch(const OrderingProblem& problem, uint64_t& budget)
      : p_(problem),
        n_(problem.size()),
        budget_(budget),
        placed_(n_, false),
        coordinate_(n_, 0),
        earliest_(n_, 0) {}

  std::optional<int64_t> run() {
    for (size_t k = 0; k < n_; ++k) earliest_[k] = p_.heads[k];
    // A search cut short gives nothing even if it completed some order, because an unvisited order
    // could be smaller.
    if (!descend(0, std::numeric_limits<int64_t>::min())) return std::nullopt;
    if (best_ == std::numeric_limits<int64_t>::max()) return std::nullopt;
    return best_;
  }

 private:
  // False when the budget ran out.
  bool descend(size_t depth, int64_t value) {
    if (budget_ == 0) return false;
    --budget_;
    if (depth == n_) {
      best_ = std::min(best_, value);
      return true;
    }
    // Every unplaced item comes after every placed one.
    int64_t look_ahead = value;
    for (size_t k = 0; k < n_; ++k)
      if (!placed_[k]) look_ahead = std::max(look_ahead, earliest_[k] + p_.tails[k]);
    // Earliest coordinates only rise further down, so nothing below can beat the best; the pruned
    // subtree counts as finished.
    if (look_ahead >= best_) return true;

    for (size_t k = 0; k < n_; ++k) {
      if (placed_[k] || !allowed_next(k)) continue;
      const int64_t c = earliest_[k];
      placed_[k] = true;
      coordinate_[k] = c;
      // Raise the earliest coordinates of the rest, remembering them.
      std::vector<int64_t> saved(earliest_);
      // With c = 5, a delay of 3 and an earliest coordinate of 6, item j moves to 8.
      for (size_t j = 0; j < n_; ++j) {
        if (placed_[j]) continue;
        const int64_t d = p_.delay(k, j);
        if (d != kUnconstrained && d != kForbidden) earliest_[j] = std::max(earliest_[j], c + d);
      }
      const bool finished = descend(depth + 1, std::max(value, c + p_.tails[k]));
      earliest_ = std::move(saved);
      placed_[k] = false;
      if (!finished) return false;
    }
    return true;
  }

  // k may come next when no unplaced item must come before it.
  bool allowed_next(size_t k) const {
    for (size_t j = 0; j < n_; ++j)
      if (j != k && !placed_[j] && p_.delay(k, j) == kForbidden) return false;
    return true;
  }

  const OrderingProblem& p_;
  size_t n_;
  uint64_t& budget_;
  std::vector<bool> placed_;
  std::vector<int64_t> coordinate_;
  std::vector<int64_t> earliest_;
  int64_t best_ = std::numeric_limits<int64_t>::max();
};

}  // namespace

// Visited nodes are taken off `node_budget`, so what remains can serve a later call.
std::optional<int64_t> exact_ordering_bound(const OrderingProblem& problem, uint64_t& node_budget) {
  if (problem.size() == 0) return std::nullopt;
  return OrderSearch(problem, node_budget).run();
}

// Jobs (head 0, body 4, tail 1) and (1, 2, 5) give 0 + 6 + 1 = 7.
int64_t machine_sum_bound(std::span<const MachineJob> jobs) {
  if (jobs.empty()) return 0;
  int64_t head = jobs.front().head, tail = jobs.front().tail, body = 0;
  for (const MachineJob& j : jobs) {
    head = std::min(head, j.head);
    tail = std::min(tail, j.tail);
    body += j.body;
  }
  return head + body + tail;
}

// For the same two jobs, the first runs from 0 to 1, the second interrupts it and ends at 3 (3 + 5
// = 8), and the first resumes and ends at 6 (6 + 1 = 7), so the bound is 8.
int64_t preemptive_machine_bound(std::span<const MachineJob> jobs) {
  std::vector<size_t> by_head(jobs.size());
  std::iota(by_head.begin(), by_head.end(), size_t{0});
  std::stable_sort(by_head.begin(), by_head.end(),
                   [&](size_t a, size_t b) { return jobs[a].head < jobs[b].head; });
  // Available jobs by largest tail, with the work each has left.
  struct Pending {
    int64_t tail;
    size_t job;
    // On equal tails the smaller job index comes out first.
    bool operator<(const Pending& o) const { return tail != o.tail ? tail < o.tail : job > o.job; }
  };
  std::priority_queue<Pending> ready;
  std::vector<int64_t> left(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) left[i] = jobs[i].body;
  int64_t now = 0, value = std::numeric_limits<int64_t>::min();
  size_t next = 0;
  while (next < by_head.size() || !ready.empty()) {
    if (ready.empty()) now = std::max(now, jobs[by_head[next]].head);
    while (next < by_head.size() && jobs[by_head[next]].head <= now) {
      const size_t j = by_head[next++];
      ready.push({jobs[j].tail, j});
    }
    const Pending top = ready.top();
    // Run the top job until it completes or the next job arrives.
    const int64_t until = next < by_head.size() ? jobs[by_head[next]].head : now + left[top.job];
    const int64_t run = std::min(left[top.job], std::max<int64_t>(until - now, 0));
    if (run == left[top.job]) {
      ready.pop();
      now += run;
      value = std::max(value, now + top.tail);
      continue;
    }
    // The interrupted job stays queued; its remaining work is kept outside the queue's ordering,
    // so changing it leaves the heap valid.
    left[top.job] -= run;
    now += run;
  }
  return jobs.empty() ? 0 : value;
}

}  // namespace vexa
