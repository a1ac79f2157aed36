/*
 * Compares what the table holds with rows routed directly from the same prepared phase. The tests
 * cover the three outcomes of building: transfers held, a single transfer left out because it does
 * not route, and a whole phase left out for its size. For the single failure they also place the
 * transfer with and without the table, to show that the caller sees the same error.
 */
#include "scheduling/transfer_row_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/materialized_schedule.h"
#include "testing/scheduling_fixtures.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

using testing_support::given;
using testing_support::golden_snapshot;

// The rows a placement routes for transfer `index` of `phase`.
ExchangeResult<RoutedTransferRows> routed_at_placement(const PreparedPhase& phase, size_t index) {
  const PendingTransfer& transfer = phase.transfers[index];
  std::vector<uint16_t> receivers;
  std::vector<uint32_t> addresses;
  for (const PendingDestination& d : transfer.destinations) {
    receivers.push_back(d.tile);
    addresses.push_back(d.address);
  }
  // Uses the same route choice and routing call as `build`, so a mismatch points at how the table
  // stores or finds rows, not at the routing itself.
  return route_transfer(phase.topology, transfer_route(transfer, phase.receive), transfer,
                        receivers, addresses);
}

TransferRowTable table_of(const PreparedPhase& phase) {
  return TransferRowTable::build(phase.topology, phase.transfers, phase.receive);
}

// Every route of the example phases (point to point, multicast, paired) is
// held exactly as a placement would route it.
TEST(TransferRowTable, HoldsEveryTransfersRowsAsAPlacementRoutesThem) {
  size_t paired = 0;
  for (const std::string_view name : testing_data::kGoldenSnapshots) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(std::string(name));
    for (const ExchangeScheduleProblem& source : snapshot.phases) {
      const PreparedPhase phase(given(snapshot.tile_count, source));
      const TransferRowTable table = table_of(phase);
      for (size_t i = 0; i < phase.transfers.size(); ++i) {
        SCOPED_TRACE(std::string(name) + " phase " + std::to_string(source.phase) + " transfer " +
                     std::to_string(i));
        const ExchangeResult<RoutedTransferRows> routed = routed_at_placement(phase, i);
        // Every example transfer has to route, since the comparisons below read the result.
        ASSERT_TRUE(routed);
        const std::optional<TableRows> held = table.find(i);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->rows.sender_row, routed->rows.sender_row);
        // Compares lengths as well as rows, so a wrong receiver count in an entry is caught too.
        EXPECT_TRUE(std::ranges::equal(held->rows.receiver_rows, routed->rows.receiver_rows));
        EXPECT_EQ(held->partner, routed->partner);
        if (held->partner) ++paired;
      }
      // The index one past the last transfer must give none instead of reading outside the
      // entries.
      EXPECT_FALSE(table.find(phase.transfers.size()));
    }
  }
  // Without a held partner somewhere, the partner comparison above would only ever have matched
  // empty values.
  EXPECT_GT(paired, 0u) << "no paired transfer among the examples";
}

// A transfer that does not route is left to its placement, which reports the
// routing error whether the phase has a table or not.
TEST(TransferRowTable, LeavesATransferThatDoesNotRouteToItsPlacement) {
  using testing_support::transfer;
  ExchangeScheduleProblem source{.phase = 1,
                                 .transfers = {transfer(0, 0x100, {{1, 0x200}, {2, 0x200}}, 4),
                                               transfer(3, 0x100, {{1, 0x300}, {2, 0x300}}, 4)}};
  PhaseTransfers too_long = given(4, source);
  // Only the second transfer is made too long. The first stays routable, which shows that one
  // failure does not empty the rest of the table.
  too_long.transfers[1].words = kMaximumTransferWords + 2;
  const PreparedPhase phase(std::move(too_long));
  const TransferRowTable table = table_of(phase);
  EXPECT_TRUE(table.find(0));
  EXPECT_FALSE(table.find(1));

  // Places transfer 0 and returns the result of placing transfer 1 after it. Each call starts with
  // its own schedule and last transfers, so the run without a table cannot influence the run with
  // one.
  const auto second_placement = [&](const TransferRowTable* rows) {
    MaterializedSchedule schedule(phase.tile_count, phase.transfers);
    std::vector<LastTransfers> last(phase.tile_count);
    const PhaseInputs inputs{phase.topology, phase.problem, phase.receive, rows};
    EXPECT_TRUE(schedule.append(inputs, 0, 0, EncodingValidation::Deferred, last));
    return schedule.append(inputs, 1, 0, EncodingValidation::Deferred, last);
  };
  const LoweringResult<uint32_t> without = second_placement(nullptr);
  ASSERT_FALSE(without);
  const LoweringResult<uint32_t> with = second_placement(&table);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), without.error());
  // Both runs must also report the text of the direct routing error, which rules out their
  // agreeing on some unrelated failure.
  EXPECT_EQ(with.error().to_string(), routed_at_placement(phase, 1).error().to_string());
}

// Past its size bound the table holds no transfer at all, so every placement
// routes its own rows.
TEST(TransferRowTable, APhaseOverTheBoundHoldsNoTransfer) {
  const uint16_t tiles = 1472;
  std::vector<ExchangeScheduleDestination> everyone;
  for (uint16_t tile = 1; tile < tiles; ++tile) everyone.push_back({tile, 0x1000});
  const size_t per_transfer = everyone.size() + 1;
  // The quotient is the most transfers whose rows alone fit, so one more is over the bound
  // whatever the entries add. If a row took 24 bytes, a transfer would take 1472 x 24 = 35328, 237
  // would fit and `over` would be 238.
  const size_t over = kTransferRowTableMaxBytes / (per_transfer * sizeof(InstructionRow)) + 1;
  ExchangeScheduleProblem source{.phase = 1, .transfers = {}};
  // Sources lie 16 bytes apart, the length of four words, so the ranges read on tile 0 touch but
  // never overlap.
  for (size_t i = 0; i < over; ++i)
    source.transfers.push_back(
        {0, {static_cast<uint32_t>(0x10000 + 16 * i)}, everyone, 4, ExchangeItemWidth::Word32});
  const PreparedPhase phase(given(tiles, source));
  const TransferRowTable table = table_of(phase);
  for (size_t i = 0; i < over; ++i) EXPECT_FALSE(table.find(i)) << "transfer " << i;

  // One transfer fewer brings the rows back within the bound. The entries count towards it as
  // well, so they have to fit in the remainder of the division above; a change to either size can
  // upset this half of the test.
  source.transfers.pop_back();
  const PreparedPhase smaller(given(tiles, source));
  EXPECT_TRUE(table_of(smaller).find(0));
}

}  // namespace
}  // namespace vexa
