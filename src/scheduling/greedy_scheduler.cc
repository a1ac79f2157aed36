#include "scheduling/greedy_scheduler.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <vector>

#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/fatal.h"

namespace vexa {

bool ready_transfer_less(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.ready != b.ready) return a.ready > b.ready;
  if (a.pressure != b.pressure) return a.pressure < b.pressure;
  if (a.destinations != b.destinations) return a.destinations < b.destinations;
  if (a.work != b.work) return a.work < b.work;
  if (a.source != b.source) return a.source > b.source;
  return a.transfer > b.transfer;
}

namespace {

struct ReadyLess {
  bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    return ready_transfer_less(a, b);
  }
};

// The working state of one greedy run.
class TransferScheduler {
 public:
  TransferScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
      : problem_(problem),
        schedule_(schedule),
        remaining_work(problem.tile_work),
        remaining_predecessors(problem.transfers.size()),
        dependency_ready(problem.transfers.size(), 0),
        group_of(problem.transfers.size()) {
    for (size_t i = 0; i < problem.transfers.size(); ++i) {
      remaining_predecessors[i] = problem.predecessors[i].size();
      if (problem.transfers[i].destinations.size() >= 2) has_multicast = true;
    }
  }

  // Sum of the remaining work of the transfer's tiles.
  [[nodiscard]] uint64_t pressure(size_t transfer) const {
    uint64_t sum = 0;
    problem_.transfers[transfer].for_each_tile(
        [&](uint16_t tile) { sum = saturating_add(sum, remaining_work[tile]); });
    return sum;
  }

  // The transfer's estimated earliest start given its dependencies and tiles.
  [[nodiscard]] uint32_t estimated_start(size_t transfer) const {
    const PendingTransfer& t = problem_.transfers[transfer];
    uint32_t start = dependency_ready[transfer];
    start = std::max(start, schedule_.tile_ready[t.source].send);
    if (t.partner) start = std::max(start, schedule_.tile_ready[*t.partner].send);
    for (const PendingDestination& d : t.destinations)
      start = std::max(start, schedule_.tile_ready[d.tile].receive);
    return start;
  }

  // A new record for a transfer that has just become ready.
  [[nodiscard]] ReadyTransfer push_ready(size_t transfer, uint32_t ready) const {
    const PendingTransfer& t = problem_.transfers[transfer];
    return ReadyTransfer{
        ready, pressure(transfer), t.destinations.size(), transfer_work(t), t.source, transfer};
  }

  // Recomputes a stored record; true when anything changed.
  bool refresh(ReadyTransfer& record) const {
    const uint32_t ready = estimated_start(record.transfer);
    const uint64_t pressure_now = has_multicast ? pressure(record.transfer) : record.pressure;
    if (ready == record.ready && pressure_now == record.pressure) return false;
    record.ready = ready;
    record.pressure = pressure_now;
    return true;
  }

  const SchedulingProblem& problem_;
  const MaterializedSchedule& schedule_;
  std::vector<uint64_t> remaining_work;
  std::vector<size_t> remaining_predecessors;
  std::vector<uint32_t> dependency_ready;
  std::vector<ReadyTransfer> heads;  // max-heap under ReadyLess
  std::vector<std::vector<ReadyTransfer>> groups;
  std::vector<std::optional<size_t>> group_of;
  bool has_multicast = false;
};

// The endpoint signature that groups ready-at-start transfers.
struct EndpointSignature {
  uint16_t source;
  std::optional<uint16_t> partner;
  std::vector<uint16_t> destinations;
  auto operator<=>(const EndpointSignature&) const = default;
};

}  // namespace

LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    EncodingValidation validation) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const PhaseInputs phase{topology, transfers, incoming_bases, incoming_counts};
  MaterializedSchedule schedule(problem.tile_count, transfers);
  std::vector<LastTransfers> last_transfers(problem.tile_count);
  TransferScheduler state(problem, schedule);
  const ReadyLess less;

  // Transfers ready at the start with equal endpoints share their tiles, so
  // only the best of each group needs a place among the heads.
  std::map<EndpointSignature, size_t> group_index;
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (!problem.predecessors[i].empty()) continue;
    const PendingTransfer& t = transfers[i];
    EndpointSignature signature{t.source, t.partner, {}};
    signature.destinations.reserve(t.destinations.size());
    for (const PendingDestination& d : t.destinations) signature.destinations.push_back(d.tile);
    auto [it, inserted] = group_index.try_emplace(std::move(signature), state.groups.size());
    if (inserted) state.groups.emplace_back();
    state.groups[it->second].push_back(state.push_ready(i, 0));
    state.group_of[i] = it->second;
  }
  for (std::vector<ReadyTransfer>& group : state.groups) {
    std::make_heap(group.begin(), group.end(), less);
    state.heads.push_back(group.front());
  }
  std::make_heap(state.heads.begin(), state.heads.end(), less);

  std::vector<ReadyTransfer>& heads = state.heads;
  while (!heads.empty()) {
    // Refresh stale tops lazily; rebuild the whole heap when a large heap has
    // seen many stale tops since the last placement.
    size_t stale = 0;
    for (;;) {
      internal_assert(!heads.empty(), "ready head");
      ReadyTransfer top = heads.front();
      if (!state.refresh(top)) break;
      ++stale;
      const size_t size = heads.size();
      if (size >= 128 && static_cast<size_t>(std::bit_width(size) - 1) * stale >= size) {
        for (ReadyTransfer& record : heads) state.refresh(record);
        std::make_heap(heads.begin(), heads.end(), less);
        continue;
      }
      // Store the new values and move the record down to its place.
      std::pop_heap(heads.begin(), heads.end(), less);
      heads.back() = top;
      std::push_heap(heads.begin(), heads.end(), less);
    }

    std::pop_heap(heads.begin(), heads.end(), less);
    const ReadyTransfer r = heads.back();
    heads.pop_back();
    const size_t t = r.transfer;
    if (const std::optional<size_t> g = state.group_of[t]) {
      std::vector<ReadyTransfer>& group = state.groups[*g];
      internal_assert(!group.empty(), "nonempty ready group");
      std::pop_heap(group.begin(), group.end(), less);
      group.pop_back();
      if (!group.empty()) {
        ReadyTransfer next = group.front();
        next.ready = r.ready;
        heads.push_back(next);
        std::push_heap(heads.begin(), heads.end(), less);
      }
    }

    const LoweringResult<uint32_t> finish =
        schedule.append(phase, t, state.dependency_ready[t], validation, last_transfers);
    if (!finish) return std::unexpected(finish.error());

    if (state.has_multicast) {
      const uint32_t work = transfer_work(transfers[t]);
      transfers[t].for_each_tile([&](uint16_t tile) {
        state.remaining_work[tile] = saturating_sub(state.remaining_work[tile], uint64_t{work});
      });
    }
    for (size_t u : problem.successors[t]) {
      state.dependency_ready[u] = std::max(state.dependency_ready[u], *finish);
      if (--state.remaining_predecessors[u] != 0) continue;
      heads.push_back(state.push_ready(u, state.dependency_ready[u]));
      std::push_heap(heads.begin(), heads.end(), less);
    }
  }

  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace vexa
