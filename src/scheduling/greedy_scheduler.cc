#include "scheduling/greedy_scheduler.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "scheduling/priority_ranks.h"
#include "scheduling/ready_transfer.h"
#include "scheduling/sift_top_down.h"
#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {

namespace {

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
    const size_t count = problem.transfers.size();
    endpoints.reserve(count);
    receive_begin.reserve(count + 1);
    receive_begin.push_back(0);
    for (size_t i = 0; i < count; ++i) {
      const PendingTransfer& transfer = problem.transfers[i];
      remaining_predecessors[i] = problem.predecessors[i].size();
      if (transfer.destinations.size() >= 2) has_multicast = true;
      endpoints.push_back(SendEndpoints{transfer.source, transfer.partner.value_or(transfer.source),
                                        transfer.partner.has_value()});
      for (const PendingDestination& d : transfer.destinations) receive_tiles.push_back(d.tile);
      receive_begin.push_back(static_cast<uint32_t>(receive_tiles.size()));
    }
  }

  // Sum of the remaining work of the transfer's tiles.
  [[nodiscard]] uint64_t pressure(size_t transfer) const {
    // Reads the flat endpoint copies, as estimated_start does: with
    // multicasts this runs for every stale heap top. The sum does not depend
    // on the order of its terms (they are non-negative and saturate).
    const SendEndpoints send = endpoints[transfer];
    uint64_t sum = remaining_work[send.source];
    if (send.has_partner) sum = saturating_add(sum, remaining_work[send.partner]);
    for (uint32_t i = receive_begin[transfer]; i < receive_begin[transfer + 1]; ++i)
      sum = saturating_add(sum, remaining_work[receive_tiles[i]]);
    return sum;
  }

  // The transfer's estimated earliest start given its dependencies and tiles.
  [[nodiscard]] uint32_t estimated_start(size_t transfer) const {
    // Reads the flat endpoint copies: this runs for every stale heap top.
    const std::span<const TileReady> ready = schedule_.tile_ready;
    const SendEndpoints send = endpoints[transfer];
    uint32_t start = dependency_ready[transfer];
    start = std::max(start, ready[send.source].send);
    start = std::max(start, ready[send.partner].send);
    for (uint32_t i = receive_begin[transfer]; i < receive_begin[transfer + 1]; ++i)
      start = std::max(start, ready[receive_tiles[i]].receive);
    return start;
  }

  // A new record for a transfer that has just become ready.
  [[nodiscard]] ReadyTransfer push_ready(size_t transfer, uint32_t ready) const {
    const PendingTransfer& pending = problem_.transfers[transfer];
    return ReadyTransfer{ready,
                         pressure(transfer),
                         pending.destinations.size(),
                         transfer_work(pending),
                         pending.source,
                         transfer};
  }

  // Recomputes the ready cycle and pressure of `transfer`'s stored record
  // (any record with those two fields); true when either changed.
  template <typename Record>
  bool refresh(Record& record, size_t transfer) const {
    const uint32_t ready = estimated_start(transfer);
    const uint64_t pressure_now = has_multicast ? pressure(transfer) : record.pressure;
    if (ready == record.ready && pressure_now == record.pressure) return false;
    record.ready = ready;
    record.pressure = pressure_now;
    return true;
  }

  // The sending tiles of a transfer; a transfer without a partner names its
  // source twice, which leaves the maximum unchanged (the pressure counts a
  // partner only when there is one).
  struct SendEndpoints {
    uint16_t source;
    uint16_t partner;
    bool has_partner;
  };

  const SchedulingProblem& problem_;
  const MaterializedSchedule& schedule_;
  std::vector<SendEndpoints> endpoints;
  std::vector<uint32_t> receive_begin;  // receive_tiles of transfer t: [t], [t + 1])
  std::vector<uint16_t> receive_tiles;
  std::vector<uint64_t> remaining_work;
  std::vector<size_t> remaining_predecessors;
  std::vector<uint32_t> dependency_ready;
  std::vector<std::optional<size_t>> group_of;
  bool has_multicast = false;
};

// Orders transfers by their endpoint signature (source, partner with none
// first, destination tiles in order); transfers that neither precedes share
// every tile.
bool endpoint_signature_less(const PendingTransfer& a, const PendingTransfer& b) {
  if (a.source != b.source) return a.source < b.source;
  if (a.partner != b.partner) return a.partner < b.partner;
  return std::lexicographical_compare(
      a.destinations.begin(), a.destinations.end(), b.destinations.begin(), b.destinations.end(),
      [](const PendingDestination& x, const PendingDestination& y) { return x.tile < y.tile; });
}

// The records of one group of ready-at-start transfers: a heap in
// [begin, end) of a shared array, whose end moves down as members are placed.
struct StartGroup {
  size_t begin = 0;
  size_t end = 0;
};

// Places `transfer` and makes its successors ready: `on_ready` receives
// each successor whose last predecessor `transfer` was. Returns the placement
// error unchanged.
template <typename OnReady>
[[nodiscard]] LoweringResult<void> place(MaterializedSchedule& schedule, TransferScheduler& state,
                                         const PhaseInputs& phase, const SchedulingProblem& problem,
                                         size_t transfer, EncodingValidation validation,
                                         std::vector<LastTransfers>& last_transfers,
                                         OnReady&& on_ready) {
  VEXA_TRY(const uint32_t finish, schedule.append(phase, transfer, state.dependency_ready[transfer],
                                                  validation, last_transfers));

  if (state.has_multicast) {
    const uint32_t work = transfer_work(problem.transfers[transfer]);
    problem.transfers[transfer].for_each_tile([&](uint16_t tile) {
      state.remaining_work[tile] = saturating_sub(state.remaining_work[tile], uint64_t{work});
    });
  }
  for (size_t successor : problem.successors[transfer]) {
    state.dependency_ready[successor] = std::max(state.dependency_ready[successor], finish);
    if (--state.remaining_predecessors[successor] != 0) continue;
    on_ready(state.push_ready(successor, state.dependency_ready[successor]));
  }
  return {};
}

// The heap records of a greedy run too large for ranks of 32 bits: the whole
// priority record, refreshed with its pressure when multicasts make pressure
// change.
class FullRecords {
 public:
  using Record = ReadyTransfer;
  using Less = ReadyLess;

  explicit FullRecords(const TransferScheduler& state) : state_(state) {}

  [[nodiscard]] Record make(const ReadyTransfer& record) const { return record; }
  [[nodiscard]] size_t transfer(const Record& r) const { return r.transfer; }
  [[nodiscard]] uint32_t ready(const Record& r) const { return r.ready; }
  [[nodiscard]] Record with_ready(Record r, uint32_t ready) const {
    r.ready = ready;
    return r;
  }
  bool refresh(Record& r) const { return state_.refresh(r, r.transfer); }

 private:
  const TransferScheduler& state_;
};

// The records of every transfer ready at cycle 0, for ranking.
[[nodiscard]] std::vector<ReadyTransfer> start_records_of(const TransferScheduler& state,
                                                          size_t transfers) {
  std::vector<ReadyTransfer> records;
  records.reserve(transfers);
  for (size_t t = 0; t < transfers; ++t) records.push_back(state.push_ready(t, 0));
  return records;
}

// The heap records when multicasts make pressure change: the ready cycle and
// the pressure, which a refresh updates, above the rank of the fixed rest.
// A third of the whole record's size, so a large phase's heap stays in the
// caches its sifts wait on.
class RankedRecords {
 public:
  using Record = RankedReady;
  using Less = RankedReadyLess;

  RankedRecords(const TransferScheduler& state, size_t transfers)
      : state_(state), ranks_(start_records_of(state, transfers), FixedPriorityLess{}) {}

  [[nodiscard]] Record make(const ReadyTransfer& record) const {
    return RankedReady{record.pressure, record.ready, ranks_.rank(record.transfer)};
  }
  [[nodiscard]] size_t transfer(const Record& r) const { return ranks_.transfer(r.rank); }
  [[nodiscard]] uint32_t ready(const Record& r) const { return r.ready; }
  [[nodiscard]] Record with_ready(Record r, uint32_t ready) const {
    r.ready = ready;
    return r;
  }
  bool refresh(Record& r) const { return state_.refresh(r, transfer(r)); }

 private:
  const TransferScheduler& state_;
  PriorityRanks ranks_;
};

// The heap records when pressure never changes (no multicast): everything
// after the ready cycle is fixed per transfer, so it becomes one rank, and a
// record is one integer whose order is `ReadyLess`: the ready cycle inverted
// above the rank inverted.
class PackedKeys {
 public:
  using Record = uint64_t;
  using Less = std::less<uint64_t>;

  PackedKeys(const TransferScheduler& state, size_t transfers)
      : state_(state), ranks_(start_records_of(state, transfers), StaticPriorityLess{}) {}

  [[nodiscard]] Record make(const ReadyTransfer& record) const {
    return pack(record.ready, ranks_.rank(record.transfer));
  }
  [[nodiscard]] size_t transfer(Record r) const {
    return ranks_.transfer(kLowest - static_cast<uint32_t>(r));
  }
  [[nodiscard]] uint32_t ready(Record r) const { return kLowest - static_cast<uint32_t>(r >> 32); }
  [[nodiscard]] Record with_ready(Record r, uint32_t ready) const {
    return pack(ready, kLowest - static_cast<uint32_t>(r));
  }
  bool refresh(Record& r) const {
    const uint32_t now = state_.estimated_start(transfer(r));
    if (now == ready(r)) return false;
    r = with_ready(r, now);
    return true;
  }

 private:
  static constexpr uint32_t kLowest = std::numeric_limits<uint32_t>::max();

  [[nodiscard]] static Record pack(uint32_t ready, uint32_t rank) {
    return (uint64_t{kLowest - ready} << 32) | (kLowest - rank);
  }

  const TransferScheduler& state_;
  PriorityRanks ranks_;
};

// The ready transfers of a greedy run, as heap records of `Keys`: the heads,
// one per transfer made ready by a placement and one per group of
// ready-at-start transfers with equal endpoints (which share their tiles, so
// only the best of each needs a place among the heads), and the groups' own
// heaps, each one run of a shared array.
template <typename Keys>
struct ReadyHeap {
  using Record = typename Keys::Record;
  std::vector<Record> heads;
  std::vector<Record> start_records;
  std::vector<StartGroup> groups;
};

// The ready heap at the start of a run: the groups of the transfers without
// predecessors (sorted by signature, so each group is one run), each group's
// heap and the heap of their heads. Notes each starter's group in `state`.
template <typename Keys>
[[nodiscard]] ReadyHeap<Keys> start_heap(const SchedulingProblem& problem, TransferScheduler& state,
                                         const Keys& keys) {
  const typename Keys::Less less;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  std::vector<size_t> starters;
  for (size_t i = 0; i < transfers.size(); ++i)
    if (problem.predecessors[i].empty()) starters.push_back(i);
  std::sort(starters.begin(), starters.end(), [&](size_t a, size_t b) {
    return endpoint_signature_less(transfers[a], transfers[b]);
  });
  ReadyHeap<Keys> ready;
  ready.start_records.reserve(starters.size());
  for (size_t k = 0; k < starters.size(); ++k) {
    const size_t transfer = starters[k];
    if (k == 0 || endpoint_signature_less(transfers[starters[k - 1]], transfers[transfer]))
      ready.groups.push_back(StartGroup{k, k});
    ready.start_records.push_back(keys.make(state.push_ready(transfer, 0)));
    ++ready.groups.back().end;
    state.group_of[transfer] = ready.groups.size() - 1;
  }
  ready.heads.reserve(transfers.size());
  for (const StartGroup& group : ready.groups) {
    const auto first = ready.start_records.begin() + static_cast<std::ptrdiff_t>(group.begin);
    const auto last = ready.start_records.begin() + static_cast<std::ptrdiff_t>(group.end);
    std::make_heap(first, last, less);
    ready.heads.push_back(*first);
  }
  std::make_heap(ready.heads.begin(), ready.heads.end(), less);
  return ready;
}

// Refreshes the stale tops of `heads` lazily until the top is current;
// rebuilds the whole heap when a large heap has seen many stale tops since
// the last placement.
template <typename Keys>
void refresh_top(std::vector<typename Keys::Record>& heads, const Keys& keys) {
  using Record = typename Keys::Record;
  const typename Keys::Less less;
  size_t stale = 0;
  for (;;) {
    internal_assert(!heads.empty(), "ready head");
    Record top = heads.front();
    if (!keys.refresh(top)) return;
    ++stale;
    const size_t size = heads.size();
    if (size >= 128 && static_cast<size_t>(std::bit_width(size) - 1) * stale >= size) {
      for (Record& record : heads) keys.refresh(record);
      std::make_heap(heads.begin(), heads.end(), less);
      continue;
    }
    // Store the new values and move the record down to its place.
    heads.front() = top;
    sift_top_down(std::span<Record>(heads), less);
  }
}

// Takes the best head off the heap, its top being current, and puts the next
// member of its start group, if any, among the heads at the taken head's
// ready cycle. Returns the taken transfer.
template <typename Keys>
[[nodiscard]] size_t pop_best(ReadyHeap<Keys>& ready, const TransferScheduler& state,
                              const Keys& keys) {
  using Record = typename Keys::Record;
  const typename Keys::Less less;
  std::vector<Record>& heads = ready.heads;
  std::pop_heap(heads.begin(), heads.end(), less);
  const Record best = heads.back();
  heads.pop_back();
  const size_t transfer = keys.transfer(best);
  if (const std::optional<size_t> group_index = state.group_of[transfer]) {
    StartGroup& group = ready.groups[*group_index];
    internal_assert(group.end > group.begin, "nonempty ready group");
    const auto first = ready.start_records.begin() + static_cast<std::ptrdiff_t>(group.begin);
    std::pop_heap(first, ready.start_records.begin() + static_cast<std::ptrdiff_t>(group.end),
                  less);
    --group.end;
    if (group.end > group.begin) {
      heads.push_back(keys.with_ready(*first, keys.ready(best)));
      std::push_heap(heads.begin(), heads.end(), less);
    }
  }
  return transfer;
}

// The greedy run over heap records of `Keys`; `state` reads `schedule`, which
// the result takes over at the end. Nothing when `stop` ends it early.
template <typename Keys>
[[nodiscard]] std::optional<LoweringResult<MaterializedSchedule>> greedy_with(
    const PhaseInputs& phase, const SchedulingProblem& problem, MaterializedSchedule& schedule,
    TransferScheduler& state, const Keys& keys, EncodingValidation validation,
    const std::stop_token& stop) {
  const typename Keys::Less less;
  std::vector<LastTransfers> last_transfers(problem.tile_count);
  ReadyHeap<Keys> ready = start_heap(problem, state, keys);
  std::vector<typename Keys::Record>& heads = ready.heads;
  while (!heads.empty()) {
    if (stop.stop_requested()) return std::nullopt;
    refresh_top(heads, keys);
    const size_t transfer = pop_best(ready, state, keys);
    VEXA_TRY_VOID(place(schedule, state, phase, problem, transfer, validation, last_transfers,
                        [&](const ReadyTransfer& record) {
                          heads.push_back(keys.make(record));
                          std::push_heap(heads.begin(), heads.end(), less);
                        }));
  }

  schedule.complete();
  return std::move(schedule);
}

}  // namespace

LoweringResult<MaterializedSchedule> greedy_schedule(const PhaseInputs& phase,
                                                     EncodingValidation validation) {
  std::optional<LoweringResult<MaterializedSchedule>> done =
      greedy_schedule_until(phase, validation, std::stop_token());
  internal_assert(done.has_value(), "a greedy run without a stop source finishes");
  return std::move(*done);
}

std::optional<LoweringResult<MaterializedSchedule>> greedy_schedule_until(
    const PhaseInputs& phase, EncodingValidation validation, const std::stop_token& stop) {
  const SchedulingProblem& problem = phase.problem;
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  TransferScheduler state(problem, schedule);
  const size_t transfers = problem.transfers.size();
  if (!PriorityRanks::fits(transfers))
    return greedy_with(phase, problem, schedule, state, FullRecords(state), validation, stop);
  if (!state.has_multicast)
    return greedy_with(phase, problem, schedule, state, PackedKeys(state, transfers), validation,
                       stop);
  return greedy_with(phase, problem, schedule, state, RankedRecords(state, transfers), validation,
                     stop);
}

}  // namespace vexa
