#pragma once
// Small phases for the scheduling tests, written as transfers.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/topology.h"
#include "scheduling/greedy_scheduler.h"
#include "scheduling/order_materialization.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/prepared_phase.h"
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

/// The checked transfers of a problem that is known to be valid, with the
/// widths as given: what `PreparedPhase` is built from.
[[nodiscard]] inline PhaseTransfers given(uint16_t tile_count,
                                          const ExchangeScheduleProblem& problem) {
  return phase_transfers(tile_count, problem, TransferWidths::AsGiven).value();
}

/// Transfers built by hand (which the snapshot rules need not admit), as
/// phase `phase` on the first `tile_count` tiles.
[[nodiscard]] inline PhaseTransfers given(uint16_t tile_count, ExchangePhaseId phase,
                                          std::vector<PendingTransfer> transfers,
                                          TransferWidths widths = TransferWidths::AsGiven) {
  return PhaseTransfers{std::make_shared<const Topology>(phase_topology(tile_count).value()),
                        tile_count, phase, std::move(transfers), widths};
}

/// The greedy schedule of `phase`.
[[nodiscard]] inline LoweringResult<MaterializedSchedule> greedy(
    const PreparedPhase& phase, EncodingValidation validation = EncodingValidation::Deferred) {
  return greedy_schedule(phase.inputs(), validation);
}

/// The schedule of an explicit order of `phase`, without incremental
/// validation.
[[nodiscard]] inline LoweringResult<MaterializedSchedule> materialize(
    const PreparedPhase& phase, std::span<const size_t> order) {
  LoweringResult<TrialSchedule> trial =
      materialize_schedule_order(phase.inputs(), order, EncodingValidation::Deferred);
  if (!trial) return std::unexpected(std::move(trial.error()));
  return std::move(trial->schedule);
}

/// Appends transfer `index` of `phase` to `schedule` as the schedulers do.
[[nodiscard]] inline LoweringResult<uint32_t> append(const PreparedPhase& phase,
                                                     MaterializedSchedule& schedule,
                                                     std::vector<LastTransfers>& last, size_t index,
                                                     uint32_t not_before) {
  return schedule.append(phase.inputs(), index, not_before, EncodingValidation::Deferred, last);
}

}  // namespace vexa::testing_support
