/*
 * Turns per-transfer keys into dependency-respecting orders and those orders into surrogate
 * schedules, which it then tries to shorten. Keys from a start rule go through `keyed_order`,
 * whose result `build` places from the left; `justify` and `rebuild` derive new keys from a plan's
 * offsets and pass them through `keyed_order` again. The forward and backward schedules and the
 * scratch offsets are reused between calls, so a `Constructor` serves one construction at a time,
 * and results it exposes by span last only until the next call that writes them.
 */
#include "explore/schedule_construction.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "support/splitmix64.h"

namespace vexa {
namespace {

// Uniform in [0, 1).
double unit(uint64_t& state) {
  // The shift keeps 53 bits, as many as a double's significand holds, and the divisor is 2^53, so
  // the quotient is exact and stays below 1.
  return static_cast<double>(splitmix64(state) >> 11) / 9007199254740992.0;
}

}  // namespace

std::string_view start_rule_name(StartRule rule) {
  switch (rule) {
    case StartRule::TileLoad:
      return "restart-tile-load";
    case StartRule::Area:
      return "restart-area";
    case StartRule::LongestFirst:
      return "restart-longest-first";
    case StartRule::MostDestinations:
      return "restart-most-destinations";
    case StartRule::Random:
      return "restart-random";
  }
  return "restart";
}

std::vector<double> start_keys(const SurrogateModel& model, StartRule rule, double noise,
                               uint64_t seed) {
  const size_t n = model.transfer_count();
  std::vector<double> keys(n, 0);
  uint64_t state = seed;
  for (size_t t = 0; t < n; ++t) {
    double busiest = 0, area = 0, longest = 0, receives = 0;
    for (const SurrogateUse& u : model.uses_of(t)) {
      const double length = u.end - u.start;
      busiest = std::max(busiest, static_cast<double>(model.resource_load[u.resource]));
      area += length;
      longest = std::max(longest, length);
      if (model.resource_kind[u.resource] == SurrogateResourceKind::Receive) ++receives;
    }
    switch (rule) {
      case StartRule::TileLoad:
        // The longest use only separates near-equal loads: load 5000 and length 300 give 5000.3.
        keys[t] = busiest + longest * 1e-3;
        break;
      case StartRule::Area:
        keys[t] = area;
        break;
      case StartRule::LongestFirst:
        keys[t] = longest;
        break;
      case StartRule::MostDestinations:
        // The factor lets the receive count dominate while lengths stay below a million: 3
        // receives and length 400 give 3000400.
        keys[t] = receives * 1e6 + longest;
        break;
      case StartRule::Random:
        keys[t] = 1;
        break;
    }
    // One draw per transfer, even without noise, so a seed gives a transfer the same factor under
    // every rule.
    keys[t] *= 1 + noise * unit(state);
  }
  return keys;
}

// Repeatedly takes the best transfer whose predecessors are all placed. Transfers on a dependency
// cycle would never become ready and would be missing from the result.
std::vector<size_t> keyed_order(const SurrogateModel& model, std::span<const double> keys) {
  const size_t n = model.transfer_count();
  std::vector<uint32_t> waiting(n);
  using Entry = std::pair<double, size_t>;
  // The largest key first; of equal keys the smaller transfer.
  const auto later = [](const Entry& a, const Entry& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second > b.second;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> ready(later);
  for (size_t t = 0; t < n; ++t) {
    waiting[t] = static_cast<uint32_t>(model.predecessors[t].size());
    if (waiting[t] == 0) ready.push({keys[t], t});
  }
  std::vector<size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const size_t t = ready.top().second;
    ready.pop();
    order.push_back(t);
    for (const SurrogateEdge& e : model.successors[t])
      if (--waiting[e.other] == 0) ready.push({keys[e.other], e.other});
  }
  return order;
}

Constructor::Constructor(const SurrogateModel& model, const SurrogateModel& mirror)
    : model_(model), mirror_(mirror), forward_(model), backward_(mirror) {}

SurrogatePlan Constructor::build(std::span<const size_t> order) {
  SurrogatePlan plan;
  plan.horizon = place_order(model_, order, ChannelFit::Sequenced, forward_, plan.offsets);
  // The sequence is read back from the schedule, since placing into gaps can make it differ from
  // `order`.
  plan.order = forward_.sequence();
  return plan;
}

// Overwrites `scratch_`, so offsets wanted from `as_builder` must be read before this or `rebuild`
// runs.
void Constructor::justify(SurrogatePlan& plan, size_t rounds) {
  const size_t n = model_.transfer_count();
  std::vector<double> keys(n);
  std::vector<uint32_t> forward;
  for (size_t round = 0; round < rounds; ++round) {
    // Right: placed backwards in time, the transfer ending last first.
    for (size_t t = 0; t < n; ++t)
      keys[t] = static_cast<double>(uint64_t{plan.offsets[t]} + model_.horizon[t]);
    place_order(mirror_, keyed_order(mirror_, keys), ChannelFit::Sequenced, backward_, scratch_);
    // Left: the transfer starting first in the right-pressed schedule first.
    for (size_t t = 0; t < n; ++t)
      keys[t] = static_cast<double>(uint64_t{scratch_[t]} + model_.horizon[t]);
    const uint32_t horizon =
        place_order(model_, keyed_order(model_, keys), ChannelFit::Sequenced, forward_, forward);
    // An equal horizon also stops the rounds, and the plan keeps its previous offsets and order.
    if (horizon >= plan.horizon) return;
    plan.offsets.swap(forward);
    plan.order = forward_.sequence();
    plan.horizon = horizon;
  }
}

bool Constructor::rebuild(SurrogatePlan& plan, std::span<const size_t> freed,
                          std::span<const double> keys, uint32_t limit) {
  const size_t n = model_.transfer_count();
  std::vector<bool> is_freed(n, false);
  for (const size_t t : freed) is_freed[t] = true;
  forward_.clear();
  std::vector<uint32_t> offsets = plan.offsets;
  for (const size_t t : plan.order)
    if (!is_freed[t]) forward_.place(t, offsets[t], ChannelFit::Sequenced);
  std::vector<std::pair<double, size_t>> ranked;
  // Negated so that the ascending sort yields the largest key first, equal keys by smaller index.
  for (const size_t t : freed) ranked.push_back({-keys[t], t});
  std::sort(ranked.begin(), ranked.end());
  for (const auto& [key, t] : ranked) {
    int64_t floor = 0;
    // A predecessor at 40 with lag 25 gives a floor of 65. A freed predecessor not yet placed
    // again still counts with its old offset, and successors are not checked, so these offsets are
    // provisional.
    for (const SurrogateEdge& e : model_.predecessors[t])
      floor = std::max(floor, int64_t{offsets[e.other]} + e.lag);
    offsets[t] = forward_.earliest(t, static_cast<uint32_t>(floor), ChannelFit::Sequenced);
    forward_.place(t, offsets[t], ChannelFit::Sequenced);
  }
  // Placed again from the left in the order of those offsets, so that every
  // dependency holds, then justified.
  std::vector<double> by_start(n);
  for (size_t t = 0; t < n; ++t) by_start[t] = -static_cast<double>(offsets[t]);
  SurrogatePlan next;
  next.horizon = place_order(model_, keyed_order(model_, by_start), ChannelFit::Sequenced, forward_,
                             next.offsets);
  next.order = forward_.sequence();
  justify(next, 4);
  // The test is against `limit`, not the old horizon, so a caller can accept a longer plan; on
  // refusal `plan` is untouched.
  if (next.horizon > limit) return false;
  plan = std::move(next);
  return true;
}

uint32_t Constructor::as_builder(std::span<const size_t> order) {
  return place_order(model_, order, ChannelFit::AsBuilder, forward_, scratch_, &binders_);
}

}  // namespace vexa
