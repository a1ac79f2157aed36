#pragma once
// Small phases for the scheduling tests, written as transfers.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/topology.h"
#include "scheduling/greedy_scheduler.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/pipeline.h"
#include "scheduling/problem.h"
#include "scheduling/receive_configuration.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_reader.h"
#include "testing/test_data.h"

namespace vexa::testing_support {

/// A Word32 transfer from `source` (at `source_address`) to (tile, address) pairs.
[[nodiscard]] inline ExchangeScheduleTransfer transfer(
    uint16_t source, uint32_t source_address,
    std::initializer_list<ExchangeScheduleDestination> destinations, uint32_t words,
    ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return ExchangeScheduleTransfer{source, {source_address}, destinations, words, width};
}

/// The pending form of a problem that is known to be valid.
[[nodiscard]] inline std::vector<PendingTransfer> pending(const ExchangeScheduleProblem& problem,
                                                          uint16_t tile_count) {
  return pending_from_problem(problem, tile_count).value();
}

/// The snapshot at `where`, read and validated; an unreadable file fails the
/// test and gives an empty snapshot.
[[nodiscard]] inline ExchangeScheduleSnapshot test_snapshot(const std::filesystem::path& where) {
  const std::string path = where.string();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  SnapshotReadResult read = read_snapshot(file);
  std::fclose(file);
  if (!read || !read->validate()) return {};
  return std::move(*read);
}

/// One of the shared example snapshots (`golden/snapshots/{name}`), as
/// `test_snapshot` reads it.
[[nodiscard]] inline ExchangeScheduleSnapshot golden_snapshot(const std::string& name) {
  return test_snapshot(testing_data::golden_snapshot_path(name));
}

/// A phase with every input the scheduling stages take, derived the way the
/// pipeline derives them. The problem views `transfers`, so the phase stays put.
struct PreparedPhase {
  /// Converts a problem that is known to be valid for `tile_count` tiles.
  PreparedPhase(uint16_t tile_count, const ExchangeScheduleProblem& source)
      : tiles(tile_count),
        transfers(pending(source, tile_count)),
        topology(phase_topology(tile_count).value()),
        receive(receive_configuration(transfers, tile_count).value()),
        problem(transfers, tile_count) {}
  PreparedPhase(const PreparedPhase&) = delete;
  PreparedPhase& operator=(const PreparedPhase&) = delete;

  /// What a placement reads of the phase.
  [[nodiscard]] PhaseInputs inputs() const { return {topology, problem, receive}; }

  /// The greedy schedule of the phase.
  [[nodiscard]] LoweringResult<MaterializedSchedule> greedy(
      EncodingValidation validation = EncodingValidation::Deferred) const {
    return greedy_schedule(inputs(), validation);
  }

  /// The schedule of an explicit order, without incremental validation.
  [[nodiscard]] LoweringResult<MaterializedSchedule> materialize(
      std::span<const size_t> order) const {
    LoweringResult<TrialSchedule> trial =
        materialize_schedule_order(inputs(), order, EncodingValidation::Deferred);
    if (!trial) return std::unexpected(std::move(trial.error()));
    return std::move(trial->schedule);
  }

  /// Appends transfer `index` to `schedule` as the schedulers do.
  [[nodiscard]] LoweringResult<uint32_t> append(MaterializedSchedule& schedule,
                                                std::vector<LastTransfers>& last, size_t index,
                                                uint32_t not_before) const {
    return schedule.append(inputs(), index, not_before, EncodingValidation::Deferred, last);
  }

  /// The logical tile count.
  uint16_t tiles;
  /// The pending transfers, in problem order.
  std::vector<PendingTransfer> transfers;
  /// The first `tiles` tiles of the C600 layout.
  Topology topology;
  /// The receive configuration of `transfers`.
  ReceiveConfiguration receive;
  /// The dependency model of `transfers`.
  SchedulingProblem problem;
};

}  // namespace vexa::testing_support
