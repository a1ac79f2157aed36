#pragma once
// The first schedule of a phase, by list scheduling: among the ready transfers
// (every predecessor placed) the one that can start earliest, then the one
// whose tiles carry the most remaining work, is placed next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "exchange/topology.h"
#include "scheduling/materialized_schedule.h"
#include "scheduling/problem.h"
#include "scheduling/transfer_row_table.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// The priority record of one ready transfer.
struct ReadyTransfer {
  /// Estimated earliest start cycle.
  uint32_t ready = 0;
  /// Sum of the remaining work of the transfer's tiles (with repeats).
  uint64_t pressure = 0;
  size_t destinations = 0;
  uint32_t work = 0;
  uint16_t source = 0;
  size_t transfer = 0;
};

/// True when `a` has lower priority than `b`: the greater record has the
/// smaller ready cycle, then the larger pressure, more destinations, more work,
/// the smaller source tile, the smaller transfer index.
[[nodiscard]] bool ready_transfer_less(const ReadyTransfer& a, const ReadyTransfer& b);

/// The part of `StaticPriorityLess` after the pressure: the fields that never
/// change while a transfer waits (destinations, work, source tile, transfer
/// index), so a total order that can be ranked once per run.
struct FixedPriorityLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.work != b.work) return a.work < b.work;
    if (a.source != b.source) return a.source > b.source;
    return a.transfer > b.transfer;
  }
};

/// The part of `ready_transfer_less` after the ready cycle: true when `a`
/// ranks below `b` by pressure, then destinations, work, source tile (the
/// smaller ranks higher) and transfer index (the smaller ranks higher). The
/// transfer index makes it a total order.
struct StaticPriorityLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.pressure != b.pressure) return a.pressure < b.pressure;
    return FixedPriorityLess{}(a, b);
  }
};

/// `ready_transfer_less` as a function object the heaps inline: the later
/// ready cycle ranks lower, then `StaticPriorityLess`.
struct ReadyLess {
  [[nodiscard]] bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const {
    if (a.ready != b.ready) return a.ready > b.ready;
    return StaticPriorityLess{}(a, b);
  }
};

/// Places every transfer of `problem` greedily into a fresh schedule and sets
/// its horizon; returns the first placement error unchanged.
[[nodiscard]] LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    EncodingValidation validation);

/// `materialize_greedy_schedule_impl` that gives up between two placements
/// once `stop` is requested: nothing then, else the run's result. `rows`,
/// when given, holds the transfers' rows routed ahead.
[[nodiscard]] std::optional<LoweringResult<MaterializedSchedule>> materialize_greedy_schedule_until(
    const Topology& topology, const SchedulingProblem& problem,
    std::span<const uint32_t> incoming_bases, std::span<const uint64_t> incoming_counts,
    EncodingValidation validation, const std::stop_token& stop,
    const TransferRowTable* rows = nullptr);

}  // namespace vexa
