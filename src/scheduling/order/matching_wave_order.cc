#include "scheduling/order/matching_wave_order.h"

#include <algorithm>

#include "scheduling/transfer_work.h"
#include "support/checked.h"
#include "support/fatal.h"

namespace vexa {
namespace {

/// Position of a transfer that the reference order does not contain.
constexpr size_t kAbsentPosition = std::numeric_limits<size_t>::max();

[[nodiscard]] uint16_t destination_of(const PendingTransfer& transfer) {
  return transfer.destinations.front().tile;
}

/// Admission by degree: a tile that sends or receives far more than a wave's
/// share would leave most waves nearly empty, so the proposal is not worth it.
[[nodiscard]] bool degrees_admit_waves(std::span<const PendingTransfer> transfers,
                                       size_t tile_count) {
  std::vector<size_t> send_degree(tile_count, 0);
  std::vector<size_t> receive_degree(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    ++send_degree[transfer.source];
    ++receive_degree[destination_of(transfer)];
  }
  size_t senders = 0;
  size_t receivers = 0;
  size_t largest_degree = 0;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    senders += send_degree[tile] != 0;
    receivers += receive_degree[tile] != 0;
    largest_degree = std::max({largest_degree, send_degree[tile], receive_degree[tile]});
  }
  const size_t width = std::max<size_t>(1, std::min(senders, receivers));
  const size_t waves = (transfers.size() + width - 1) / width;
  return largest_degree <= 2 * waves;
}

/// Everything the waves share; sized once, reset per wave only where a wave
/// wrote, so the wave loop does not allocate once the lists have grown.
struct WaveState {
  std::span<const PendingTransfer> transfers{};
  const SchedulingProblem& problem;
  std::vector<size_t> positions{};
  std::vector<uint32_t> items{};
  std::vector<size_t> remaining_predecessors{};
  std::vector<uint8_t> scheduled{};
  std::vector<uint64_t> remaining_send{};
  std::vector<uint64_t> remaining_receive{};
  /// Ready and unscheduled transfers, in no particular order: every list built
  /// from it is sorted by a key that ends with a unique index.
  std::vector<size_t> ready_pool{};
  std::vector<std::vector<size_t>> ready{};
  std::vector<uint16_t> active{};
  std::vector<std::optional<size_t>> sender_match{};
  std::vector<std::optional<uint16_t>> receiver_match{};
  std::vector<size_t> layers{};
  std::vector<uint16_t> queue{};
  std::vector<size_t> wave{};
};

/// Fills the ready list of every source tile and the active senders, both in
/// their wave order, and clears the match state those senders can reach.
void build_ready_lists(WaveState& state) {
  for (uint16_t tile : state.active) state.ready[tile].clear();
  state.active.clear();
  for (size_t transfer : state.ready_pool) {
    std::vector<size_t>& list = state.ready[state.transfers[transfer].source];
    if (list.empty()) state.active.push_back(state.transfers[transfer].source);
    list.push_back(transfer);
  }
  const auto ready_first = [&](size_t a, size_t b) {
    const uint64_t receive_a = state.remaining_receive[destination_of(state.transfers[a])];
    const uint64_t receive_b = state.remaining_receive[destination_of(state.transfers[b])];
    if (state.positions[a] != state.positions[b]) return state.positions[a] < state.positions[b];
    if (receive_a != receive_b) return receive_a > receive_b;
    if (state.items[a] != state.items[b]) return state.items[a] > state.items[b];
    return a < b;
  };
  for (uint16_t tile : state.active) {
    std::vector<size_t>& list = state.ready[tile];
    std::sort(list.begin(), list.end(), ready_first);
    state.sender_match[tile].reset();
    state.layers[tile] = kUnreachedLayer;
    for (size_t transfer : list)
      state.receiver_match[destination_of(state.transfers[transfer])].reset();
  }
  const auto sender_first = [&](uint16_t a, uint16_t b) {
    const size_t position_a = state.positions[state.ready[a].front()];
    const size_t position_b = state.positions[state.ready[b].front()];
    if (position_a != position_b) return position_a < position_b;
    if (state.remaining_send[a] != state.remaining_send[b])
      return state.remaining_send[a] > state.remaining_send[b];
    return a < b;
  };
  std::sort(state.active.begin(), state.active.end(), sender_first);
}

/// Hopcroft–Karp over the ready transfers as edges from source to destination.
void match_ready_transfers(WaveState& state) {
  while (true) {
    state.queue.clear();
    for (uint16_t sender : state.active) {
      if (state.sender_match[sender]) {
        state.layers[sender] = kUnreachedLayer;
        continue;
      }
      state.layers[sender] = 0;
      state.queue.push_back(sender);
    }
    // The pass runs until the queue is empty, so senders beyond the first layer
    // that reaches a free receiver get layers too and later searches of this
    // phase may go through them.
    bool reached_free_receiver = false;
    for (size_t head = 0; head < state.queue.size(); ++head) {
      const uint16_t sender = state.queue[head];
      for (size_t transfer : state.ready[sender]) {
        const std::optional<uint16_t> holder =
            state.receiver_match[destination_of(state.transfers[transfer])];
        if (!holder) {
          reached_free_receiver = true;
          continue;
        }
        if (state.layers[*holder] != kUnreachedLayer) continue;
        state.layers[*holder] = state.layers[sender] + 1;
        state.queue.push_back(*holder);
      }
    }
    if (!reached_free_receiver) return;
    bool augmented = false;
    for (uint16_t sender : state.active) {
      if (state.sender_match[sender]) continue;
      augmented |= augment_ready_matching(sender, state.transfers, state.ready, state.sender_match,
                                          state.receiver_match, state.layers);
    }
    if (!augmented) return;
  }
}

/// Appends the matched transfers in wave order and releases their successors.
/// Returns false for an empty wave.
[[nodiscard]] bool place_wave(WaveState& state, std::vector<size_t>& order) {
  state.wave.clear();
  for (uint16_t sender : state.active) {
    if (state.sender_match[sender]) state.wave.push_back(*state.sender_match[sender]);
  }
  if (state.wave.empty()) return false;
  const auto wave_first = [&](size_t a, size_t b) {
    const PendingTransfer& ta = state.transfers[a];
    const PendingTransfer& tb = state.transfers[b];
    if (state.positions[a] != state.positions[b]) return state.positions[a] < state.positions[b];
    if (state.items[a] != state.items[b]) return state.items[a] > state.items[b];
    if (ta.source != tb.source) return ta.source < tb.source;
    if (destination_of(ta) != destination_of(tb)) return destination_of(ta) < destination_of(tb);
    return a < b;
  };
  std::sort(state.wave.begin(), state.wave.end(), wave_first);
  for (size_t transfer : state.wave) {
    const PendingTransfer& pending = state.transfers[transfer];
    state.scheduled[transfer] = 1;
    order.push_back(transfer);
    state.remaining_send[pending.source] =
        saturating_sub(state.remaining_send[pending.source], uint64_t{state.items[transfer]});
    state.remaining_receive[destination_of(pending)] = saturating_sub(
        state.remaining_receive[destination_of(pending)], uint64_t{state.items[transfer]});
    // A successor released here joins the pool only after this wave was
    // collected, so it waits for the next wave.
    for (size_t successor : state.problem.successors[transfer]) {
      internal_assert(state.remaining_predecessors[successor] > 0, "remaining predecessors");
      if (--state.remaining_predecessors[successor] == 0) state.ready_pool.push_back(successor);
    }
  }
  std::erase_if(state.ready_pool, [&](size_t transfer) { return state.scheduled[transfer] != 0; });
  return true;
}

}  // namespace

bool augment_ready_matching(uint16_t sender, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<size_t>> ready,
                            std::span<std::optional<size_t>> sender_match,
                            std::span<std::optional<uint16_t>> receiver_match,
                            std::span<size_t> layers) {
  for (size_t transfer : ready[sender]) {
    const uint16_t destination = destination_of(transfers[transfer]);
    const std::optional<uint16_t> holder = receiver_match[destination];
    if (holder) {
      if (layers[sender] == kUnreachedLayer || layers[*holder] != layers[sender] + 1) continue;
      if (!augment_ready_matching(*holder, transfers, ready, sender_match, receiver_match, layers))
        continue;
    }
    sender_match[sender] = transfer;
    receiver_match[destination] = sender;
    return true;
  }
  layers[sender] = kUnreachedLayer;
  return false;
}

std::optional<std::vector<size_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> transfers, const SchedulingProblem& problem,
    std::span<const size_t> reference_order) {
  const size_t n = transfers.size();
  const size_t tile_count = problem.tile_count;
  if (n < 2) return std::nullopt;
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) return std::nullopt;
    internal_assert(transfer.source < tile_count && destination_of(transfer) < tile_count,
                    "transfer tile in range");
  }
  if (!degrees_admit_waves(transfers, tile_count)) return std::nullopt;
  internal_assert(problem.predecessors.size() == n && problem.successors.size() == n,
                  "problem covers the transfers");

  WaveState state{.transfers = transfers, .problem = problem};
  state.items.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint32_t> items = transfer_item_count(transfers[i]);
    if (!items) return std::nullopt;
    state.items[i] = *items;
  }
  state.positions.assign(n, kAbsentPosition);
  for (size_t position = 0; position < reference_order.size(); ++position) {
    internal_assert(reference_order[position] < n, "reference order index in range");
    state.positions[reference_order[position]] = position;
  }
  state.remaining_predecessors.resize(n);
  state.scheduled.assign(n, 0);
  state.remaining_send.assign(tile_count, 0);
  state.remaining_receive.assign(tile_count, 0);
  for (size_t i = 0; i < n; ++i) {
    state.remaining_predecessors[i] = problem.predecessors[i].size();
    if (state.remaining_predecessors[i] == 0) state.ready_pool.push_back(i);
    state.remaining_send[transfers[i].source] += state.items[i];
    state.remaining_receive[destination_of(transfers[i])] += state.items[i];
  }
  state.ready.resize(tile_count);
  state.sender_match.resize(tile_count);
  state.receiver_match.resize(tile_count);
  state.layers.assign(tile_count, kUnreachedLayer);
  state.active.reserve(tile_count);
  state.queue.reserve(tile_count);
  state.wave.reserve(tile_count);

  std::vector<size_t> order;
  order.reserve(n);
  while (order.size() < n) {
    build_ready_lists(state);
    match_ready_transfers(state);
    if (!place_wave(state, order)) return std::nullopt;
  }
  return order;
}

}  // namespace vexa
