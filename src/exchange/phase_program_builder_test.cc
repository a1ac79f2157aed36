#include "exchange/phase_program_builder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/program_assembly.h"
#include "exchange/row_operations.h"
#include "exchange/row_timing.h"
#include "exchange/tile_program_validation.h"
#include "exchange/topology.h"
#include "fabric/decoder.h"

namespace vexa {
namespace {

using Tiles = std::vector<uint16_t>;

// Keeps the first `tiles` entries of the physical tile table, so tile i of a test is entry i of
// that table. The builder is told its tile count separately, and the two have to agree, as in
// c600_prefix(4) with a builder of 4.
Topology c600_prefix(size_t tiles) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  ExchangeResult<Topology> topology = Topology::create(std::move(physical));
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

// Builds the one sender row and the one receiver row of a point-to-point transfer. The topology
// leaves both incomplete: the sender row still needs its source address, and the receiver row is
// finalized with the physical number of the sending tile, not with its index in the topology.
TransferRows point_to_point_rows(const Topology& topology, uint16_t sender, uint16_t receiver,
                                 uint32_t words, uint32_t source = 0) {
  ExchangeResult<PointToPointExchange> rows = topology.point_to_point(sender, receiver, words);
  EXPECT_TRUE(rows.has_value());
  TransferRows out;
  out.sender_row = rows->sender_row;
  EXPECT_TRUE(patch_sender_address(out.sender_row, source).has_value());
  ExchangeResult<InstructionRow> receiver_row =
      finalize_point_receiver(rows->receiver, topology.physical_tiles()[sender]);
  EXPECT_TRUE(receiver_row.has_value());
  out.receiver_rows.push_back(*receiver_row);
  return out;
}

// Points the first receive pointer of `row` at byte `address`.
void set_pointer_address(InstructionRow& row, uint32_t address) {
  for (InstructionWord& w : row) {
    // A receive pointer is recognized by its top six bits being 011000 and bit 18 being clear. The
    // search stops at the first match, so later pointers in the row keep their addresses.
    if ((w & 0xFC040000u) == 0x60000000u) {
      // The low 18 bits hold a word address: byte address 0x50020 becomes 0x14008. The mask drops
      // the old address and keeps bits 19 to 25 of the instruction. The new address is ORed in
      // without a range check, so it has to be a multiple of four and below 0x100000 bytes to stay
      // out of the bits above.
      w = (w & 0x63F80000u) | address / 4;
      return;
    }
  }
  ADD_FAILURE() << "row has no receive pointer";
}

// An empty `addresses` keeps the pointers the topology chose. Otherwise entry i goes to receiver
// i; there may be fewer entries than receivers but not more, because the loop uses the same index
// for the receiver rows.
TransferRows multicast_rows(const Topology& topology, uint16_t sender, const Tiles& receivers,
                            uint32_t words, std::vector<uint32_t> addresses = {}) {
  ExchangeResult<MulticastExchange> rows = topology.multicast(sender, receivers, words, 0);
  EXPECT_TRUE(rows.has_value());
  TransferRows out{rows->sender_row, rows->receiver_rows};
  for (size_t i = 0; i < addresses.size(); ++i)
    set_pointer_address(out.receiver_rows[i], addresses[i]);
  return out;
}

// Some tiles cannot be reached by a paired send, and this helper fails for them. The tests that
// call it use fixed tiles that work; the randomized test asks the topology directly so that it can
// skip such a combination.
TransferRows paired_rows(const Topology& topology, uint16_t sender, const Tiles& receivers,
                         uint32_t items) {
  ExchangeResult<MulticastExchange> rows = topology.paired_multicast(sender, receivers, items);
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string() << " from " << sender;
  return TransferRows{rows->sender_row, rows->receiver_rows};
}

// The number of cycles from a transfer's offset to its first payload word, found by timing the row
// at offset 0. A test that wants the payload at cycle t uses offset t minus this value: with a
// payload start of 140, sending from cycle 400 takes offset 260.
uint32_t payload_start(const TransferRows& rows) {
  ExchangeResult<SenderRowTiming> timing = sender_row_timing(rows.sender_row, 0);
  EXPECT_TRUE(timing.has_value());
  return timing->payload_start;
}

// The request for `rows` of `items` items from `sender` to `receivers`,
// holding `busy`. The lists must outlive the call the request is passed to.
TransferRequest request(uint16_t sender, const Tiles& busy, const Tiles& receivers,
                        const TransferRows& rows, uint32_t items) {
  // The request refers to the caller's rows as well as to the lists. A temporary such as Tiles{1}
  // lives until the end of the full expression, which is long enough when the request is built
  // inside the call. A request kept in a variable needs named lists and rows.
  return {.sender = sender,
          .busy_tiles = busy,
          .receivers = receivers,
          .rows = rows.view(),
          .items = items};
}

// The offset a search from `floor` finds, or its error.
ExchangeResult<uint32_t> offset_found(PhaseProgramBuilder& builder, const TransferRequest& transfer,
                                      uint32_t floor, EncodingValidation validation) {
  const ExchangeResult<Placement> placement = builder.search(transfer, floor, validation);
  if (!placement) return std::unexpected(placement.error());
  return placement->offset();
}

// The offset a search without validation finds.
ExchangeResult<uint32_t> deferred_offset(PhaseProgramBuilder& builder,
                                         const TransferRequest& transfer, uint32_t floor) {
  return offset_found(builder, transfer, floor, EncodingValidation::Deferred);
}

// The offset a validated search finds.
ExchangeResult<uint32_t> validated_offset(PhaseProgramBuilder& builder,
                                          const TransferRequest& transfer, uint32_t floor) {
  return offset_found(builder, transfer, floor, EncodingValidation::Incremental);
}

// The timing of the transfer at `offset`, without a search.
ExchangeResult<PhaseTransferTiming> timing_at(PhaseProgramBuilder& builder,
                                              const TransferRequest& transfer, uint32_t offset) {
  const ExchangeResult<Placement> placement = builder.placement_at(transfer, offset);
  if (!placement) return std::unexpected(placement.error());
  return placement->timing();
}

// Commits `placement`; its timing, or the error of the search or the commit.
ExchangeResult<PhaseTransferTiming> commit(PhaseProgramBuilder& builder,
                                           ExchangeResult<Placement> placement) {
  if (!placement) return std::unexpected(placement.error());
  PhaseTransferTiming timing = placement->timing();
  if (ExchangeResult<void> committed = builder.commit(std::move(*placement)); !committed)
    return std::unexpected(committed.error());
  return timing;
}

// Commits the transfer at `offset` without a search.
ExchangeResult<PhaseTransferTiming> commit_at(PhaseProgramBuilder& builder,
                                              const TransferRequest& transfer, uint32_t offset) {
  return commit(builder, builder.placement_at(transfer, offset));
}

// Commits a transfer without a search; the test fails if it is refused.
PhaseTransferTiming place(PhaseProgramBuilder& builder, const TransferRequest& transfer,
                          uint32_t offset) {
  ExchangeResult<PhaseTransferTiming> timing = commit_at(builder, transfer, offset);
  EXPECT_TRUE(timing.has_value()) << timing.error().to_string();
  return timing.value_or(PhaseTransferTiming{});
}

// The lists and fields of a tile that placements change (not the caches).
struct TileState {
  // Compared as a whole around calls that must not change a tile. The cached encodings are left
  // out so that filling one does not count as a change.
  std::vector<ScheduledSenderRow> sender_rows;
  std::vector<ReceiveEvent> receive_events;
  std::optional<LastReceive> last_receive;
  uint32_t busy_until;
  uint32_t horizon;
  bool operator==(const TileState&) const = default;
};

// The lists are copied, so a snapshot keeps its contents when the builder places something later.
std::vector<TileState> state_of(const PhaseProgramBuilder& builder) {
  std::vector<TileState> out;
  for (const TileProgramSchedule& t : builder.tiles())
    out.push_back({t.sender_rows, t.receive_events, t.last_receive, t.busy_until, t.horizon});
  return out;
}

std::string text(const ExchangeError& e) { return e.to_string(); }

// Every finished program decodes to its tile's horizon and matches its schedule.
void expect_finishes(const PhaseProgramBuilder& builder) {
  ExchangeResult<FinishedPhase> phase = builder.finish();
  ASSERT_TRUE(phase.has_value()) << text(phase.error());
  ASSERT_EQ(phase->programs.size(), builder.tiles().size());
  uint32_t horizon = 0;
  for (size_t i = 0; i < builder.tiles().size(); ++i) {
    const TileProgramSchedule& tile = builder.tiles()[i];
    EXPECT_EQ(phase->tile_horizons[i], tile.horizon);
    horizon = std::max(horizon, tile.horizon);
    if (tile.horizon == 0) {
      EXPECT_FALSE(phase->programs[i].has_value()) << i;
      continue;
    }
    ASSERT_TRUE(phase->programs[i].has_value()) << i;
    const std::vector<uint32_t>& words = *phase->programs[i];
    ExchangeResult<PlanProgramDiagnostic> decoded = diagnose_plan_program(words, std::nullopt);
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(decoded->horizon, tile.horizon) << i;
    EXPECT_EQ(words.back(), kReturnWord) << i;
    EXPECT_TRUE(validate_tile_program(static_cast<uint16_t>(i), tile, words).has_value()) << i;
  }
  EXPECT_EQ(phase->horizon, horizon);
  EXPECT_EQ(builder.horizon(), horizon);
}

// ---- An empty builder --------------------------------------------------------

TEST(PhaseProgramBuilderNew, HasNoHorizonAndFinishesWithoutPrograms) {
  for (const uint16_t tiles : {uint16_t{0}, uint16_t{4}}) {
    const PhaseProgramBuilder builder(tiles);
    EXPECT_EQ(builder.horizon(), 0u);
    EXPECT_FALSE(builder.remaining_budget().has_value());
    ExchangeResult<FinishedPhase> phase = builder.finish();
    ASSERT_TRUE(phase.has_value());
    EXPECT_EQ(phase->programs, std::vector<std::optional<std::vector<uint32_t>>>(tiles));
    EXPECT_EQ(phase->tile_horizons, std::vector<uint32_t>(tiles, 0));
    EXPECT_EQ(phase->horizon, 0u);
  }
}

// ---- Checks every operation shares --------------------------------------------

TEST(PhaseProgramBuilderChecks, ReceiverRowCountMismatchFailsInEveryOperation) {
  const Topology topology = c600_prefix(4);
  TransferRows rows = multicast_rows(topology, 0, {1}, 8);
  rows.receiver_rows.push_back(rows.receiver_rows.front());
  const Tiles receivers{1};
  // The count is checked before the sender, so an unknown sender changes nothing.
  for (const uint16_t sender : {uint16_t{0}, uint16_t{9}}) {
    PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(100));
    const std::vector<ExchangeError> errors = {
        validated_offset(builder, request(sender, {}, receivers, rows, 8), 0).error(),
        deferred_offset(builder, request(sender, {}, receivers, rows, 8), 0).error(),
        timing_at(builder, request(sender, {}, receivers, rows, 8), 0).error(),
        commit_at(builder, request(sender, {}, receivers, rows, 8), 0).error(),
    };
    for (const ExchangeError& e : errors)
      EXPECT_TRUE(e.is_schedule("receiver row count")) << text(e);
    EXPECT_EQ(builder.remaining_budget(), 100u);
    EXPECT_EQ(state_of(builder), state_of(PhaseProgramBuilder(4)));
  }
}

TEST(PhaseProgramBuilderChecks, TilesOutsideThePhaseAreTileErrors) {
  const Topology topology = c600_prefix(4);
  const TransferRows rows = multicast_rows(topology, 0, {1}, 8);
  PhaseProgramBuilder builder(4);
  EXPECT_EQ(timing_at(builder, request(4, {}, Tiles{1}, rows, 8), 0).error(),
            ExchangeError::tile(4));
  EXPECT_EQ(timing_at(builder, request(0, {}, Tiles{7}, rows, 8), 0).error(),
            ExchangeError::tile(7));
  EXPECT_EQ(deferred_offset(builder, request(0, Tiles{5}, Tiles{1}, rows, 8), 0).error(),
            ExchangeError::tile(5));
  EXPECT_EQ(validated_offset(builder, request(0, {}, Tiles{6}, rows, 8), 0).error(),
            ExchangeError::tile(6));
  EXPECT_EQ(commit_at(builder, request(0, Tiles{8}, Tiles{1}, rows, 8), 0).error(),
            ExchangeError::tile(8));
  EXPECT_EQ(state_of(builder), state_of(PhaseProgramBuilder(4)));
}

// The sender is tile 0 in each case; the two lists supply the tile that is named twice.
struct DuplicateCase {
  std::string name;
  Tiles busy;
  Tiles receivers;
};

class PhaseProgramBuilderDuplicates : public testing::TestWithParam<DuplicateCase> {};

// Busy tiles are checked after the placement is prepared, so these failures
// come late; they must still leave every tile as it was.
TEST_P(PhaseProgramBuilderDuplicates, AppendFailsWithDuplicateTileAndChangesNothing) {
  const DuplicateCase& c = GetParam();
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  place(builder, request(2, {}, {1}, multicast_rows(topology, 2, {1}, 8), 8), 0);
  const std::vector<TileState> before = state_of(builder);

  TransferRows rows = multicast_rows(topology, 0, {1}, 8);
  rows.receiver_rows.resize(c.receivers.size(), rows.receiver_rows.front());
  ExchangeResult<PhaseTransferTiming> appended =
      commit_at(builder, request(0, c.busy, c.receivers, rows, 8), 200);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), ExchangeError::duplicate_tile()) << text(appended.error());
  EXPECT_EQ(state_of(builder), before);
}

// Covers a repeat inside each list, and a busy tile that is also the sender or a receiver. In {2,
// 3, 2} the repeated tile is not next to its first mention, which a comparison of neighbours alone
// would miss.
INSTANTIATE_TEST_SUITE_P(
    Table, PhaseProgramBuilderDuplicates,
    testing::Values(DuplicateCase{"ReceiverListedTwice", {}, {1, 1}},
                    DuplicateCase{"BusyTileIsAReceiver", {1}, {1}},
                    DuplicateCase{"BusyTileIsTheSender", {0}, {1}},
                    DuplicateCase{"BusyTileListedTwice", {3, 3}, {1}},
                    DuplicateCase{"BusyTileListedTwiceAfterAnother", {2, 3, 2}, {1}}),
    [](const testing::TestParamInfo<DuplicateCase>& instance) { return instance.param.name; });

TEST(PhaseProgramBuilderChecks, LateFailureOfAnAppendLeavesTheTilesUnchanged) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  place(builder, request(0, {1}, {2}, multicast_rows(topology, 0, {2}, 8), 8), 0);
  const std::vector<TileState> before = state_of(builder);
  // Sender and receiver are prepared; the busy tile outside the phase is refused.
  ExchangeResult<PhaseTransferTiming> appended = commit_at(
      builder, request(0, Tiles{1, 9}, Tiles{3}, multicast_rows(topology, 0, {3}, 8), 8), 500);
  EXPECT_EQ(appended.error(), ExchangeError::tile(9));
  EXPECT_EQ(state_of(builder), before);
}

// ---- Timing ----------------------------------------------------------------------

TEST(PhaseProgramBuilderTiming, TenWordPointToPointBetweenPairTiles) {
  const Topology topology = c600_prefix(2);
  const TransferRows rows = point_to_point_rows(topology, 0, 1, 10, 0x1000);
  PhaseProgramBuilder builder(2);

  ExchangeResult<PhaseTransferTiming> timing =
      timing_at(builder, request(0, {}, Tiles{1}, rows, 10), 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->sender_payload_start, 140u);
  EXPECT_EQ(timing->sender_payload_end, 150u);
  EXPECT_EQ(timing->sender_horizon, 150u);
  EXPECT_EQ(timing->pointers, std::vector<uint32_t>{165});
  EXPECT_EQ(timing->payload_ready, std::vector<uint32_t>{175});
  EXPECT_EQ(timing->ends, std::vector<uint32_t>{180});
  EXPECT_EQ(timing->horizon, 180u);
  EXPECT_EQ(state_of(builder), state_of(PhaseProgramBuilder(2)));

  EXPECT_EQ(commit_at(builder, request(0, {}, Tiles{1}, rows, 10), 0), timing);
  EXPECT_EQ(builder.tiles()[0].horizon, 150u);
  EXPECT_EQ(builder.tiles()[1].horizon, 180u);
  EXPECT_EQ(builder.horizon(), 180u);
  ASSERT_EQ(builder.tiles()[0].sender_rows.size(), 1u);
  EXPECT_EQ(builder.tiles()[0].sender_rows[0].offset, 140u);
  EXPECT_EQ(builder.tiles()[0].sender_rows[0].end, 150u);
  expect_finishes(builder);
}

// A placement made in the storage kept from a longer one holds its own
// timing and changes, and commits as one made in new storage: here a
// narrow transfer on tiles the wide one left alone, against a new builder.
TEST(PhaseProgramBuilderTiming, PlacementsInKeptStorageHoldOnlyTheirOwn) {
  const Topology topology = c600_prefix(6);
  const TransferRows wide = multicast_rows(topology, 0, {1, 2, 3}, 8, {0x100, 0x100, 0x100});
  const TransferRows narrow = point_to_point_rows(topology, 4, 5, 10, 0x1000);
  const Tiles narrow_receivers{5};
  const TransferRequest narrow_request = request(4, {}, narrow_receivers, narrow, 10);
  for (const EncodingValidation validation :
       {EncodingValidation::Incremental, EncodingValidation::Deferred}) {
    PhaseProgramBuilder builder(6);
    ASSERT_TRUE(
        commit(builder, builder.search(request(0, {}, Tiles{1, 2, 3}, wide, 8), 40, validation)));
    PhaseProgramBuilder fresh(6);
    ExchangeResult<Placement> expected = fresh.search(narrow_request, 0, validation);
    ExchangeResult<Placement> placement = builder.search(narrow_request, 0, validation);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->offset(), expected->offset());
    EXPECT_EQ(placement->timing(), expected->timing());
    EXPECT_EQ(placement->timing().pointers.size(), 1u);
    EXPECT_EQ(placement->transfer().receivers, narrow_receivers);
    EXPECT_EQ(placement->transfer().rows, narrow);
    ASSERT_EQ(placement->changes().size(), expected->changes().size());
    for (size_t i = 0; i < expected->changes().size(); ++i) {
      EXPECT_EQ(placement->changes()[i].tile, expected->changes()[i].tile);
      EXPECT_EQ(placement->changes()[i].edits.size(), expected->changes()[i].edits.size());
      EXPECT_EQ(placement->changes()[i].tail.words, expected->changes()[i].tail.words);
    }
    ASSERT_TRUE(commit(builder, std::move(placement)));
    ASSERT_TRUE(commit(fresh, std::move(expected)));
    for (const size_t tile : {size_t{4}, size_t{5}})
      EXPECT_EQ(state_of(builder)[tile], state_of(fresh)[tile]);
    expect_finishes(builder);
  }
}

// A searched placement is placed as one at its offset without a search
// places it, searched with validation (its changes prepared) or without, and
// with a partner held busy for as long as its timing says.
TEST(PhaseProgramBuilderTiming, ASearchedPlacementCommitsAsOneAtItsOffset) {
  const Topology topology = c600_prefix(4);
  const TransferRows rows = paired_rows(topology, 0, {2, 3}, 64);
  const Tiles partner{1};
  const Tiles receivers{2, 3};
  const TransferRequest paired = request(0, partner, receivers, rows, 64);
  for (const EncodingValidation validation :
       {EncodingValidation::Incremental, EncodingValidation::Deferred}) {
    PhaseProgramBuilder builder(4);
    place(builder, request(0, {}, {2}, multicast_rows(topology, 0, {2}, 8), 8), 0);
    PhaseProgramBuilder twin = builder;
    ExchangeResult<Placement> placement = builder.search(paired, 5, validation);
    ASSERT_TRUE(placement);
    const uint32_t offset = placement->offset();
    const PhaseTransferTiming timing = placement->timing();
    EXPECT_EQ(timing_at(builder, paired, offset), timing);
    ASSERT_TRUE(builder.commit(std::move(*placement)));
    const ExchangeResult<PhaseTransferTiming> appended = commit_at(twin, paired, offset);
    ASSERT_TRUE(appended);
    EXPECT_EQ(timing, *appended);
    EXPECT_EQ(state_of(builder), state_of(twin));
    EXPECT_EQ(builder.tiles()[1].busy_until, timing.horizon);
    expect_finishes(builder);
  }
}

TEST(PhaseProgramBuilderTiming, BusyTilesAreHeldUntilTheTransferEnds) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  const TransferRows rows = paired_rows(topology, 0, {2, 3}, 64);
  const PhaseTransferTiming timing = place(builder, request(0, {1}, {2, 3}, rows, 64), 10);
  EXPECT_EQ(builder.tiles()[1].busy_until, timing.horizon);
  EXPECT_EQ(builder.tiles()[1].horizon, timing.horizon);
  EXPECT_TRUE(builder.tiles()[1].sender_rows.empty());
  // The partner is not asked to send anything, so its program is just a wait.
  expect_finishes(builder);
  // A later transfer that holds the same partner cannot start before that.
  const TransferRows next = multicast_rows(topology, 2, {3}, 8);
  EXPECT_EQ(deferred_offset(builder, request(2, Tiles{1}, Tiles{3}, next, 8), 0), timing.horizon);
}

// ---- The sender's own rows and receive events -----------------------------------

TEST(PhaseProgramBuilderSender, OverlappingPayloadsAreRefusedAndSearchedPast) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  const TransferRows first = multicast_rows(topology, 0, {1}, 8);
  const PhaseTransferTiming placed = place(builder, request(0, {}, {1}, first, 8), 0);
  const TransferRows second = multicast_rows(topology, 0, {2}, 8);
  const std::vector<TileState> before = state_of(builder);

  ExchangeResult<PhaseTransferTiming> appended =
      commit_at(builder, request(0, {}, Tiles{2}, second, 8), 0);
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().is_schedule("overlapping outgoing messages"));
  EXPECT_EQ(state_of(builder), before);

  const uint32_t expected = placed.sender_payload_end - payload_start(second);
  EXPECT_EQ(deferred_offset(builder, request(0, {}, Tiles{2}, second, 8), 0), expected);
  EXPECT_EQ(validated_offset(builder, request(0, {}, Tiles{2}, second, 8), 0), expected);
  const PhaseTransferTiming next = place(builder, request(0, {}, {2}, second, 8), expected);
  EXPECT_EQ(next.sender_payload_start, placed.sender_payload_end);
  expect_finishes(builder);
}

TEST(PhaseProgramBuilderSender, PayloadNeverStartsOnOrJustBeforeAReceiveControl) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  // Tile 0 receives first; its source control takes effect at cycle 101.
  place(builder, request(1, {}, {0}, multicast_rows(topology, 1, {0}, 8), 8), 100);
  const uint32_t control = builder.tiles()[0].receive_events.front().time;
  const TransferRows send = multicast_rows(topology, 0, {2}, 8);
  const uint32_t p = payload_start(send);
  const uint32_t start = control - 1 - p;

  for (const uint32_t offset : {start, start + 1}) {
    ExchangeResult<PhaseTransferTiming> appended =
        commit_at(builder, request(0, {}, Tiles{2}, send, 8), offset);
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().is_schedule("unencodable initial send control"));
  }
  EXPECT_EQ(deferred_offset(builder, request(0, {}, Tiles{2}, send, 8), start), start + 2);
  EXPECT_EQ(validated_offset(builder, request(0, {}, Tiles{2}, send, 8), start), start + 2);
  place(builder, request(0, {}, {2}, send, 8), start + 2);
  expect_finishes(builder);
}

// A raise of the offset by a busy tile is checked against the sender's own
// rows again; otherwise the paired send below would overlap the sender's
// payload at 520..600.
TEST(PhaseProgramBuilderSearch, BusyTileRaiseIsCheckedAgainstTheSender) {
  const Topology topology = c600_prefix(8);
  PhaseProgramBuilder builder(8);
  const TransferRows one_to_two = point_to_point_rows(topology, 1, 2, 100);
  const TransferRows zero_to_three = point_to_point_rows(topology, 0, 3, 80);
  const PhaseTransferTiming a =
      place(builder, request(1, {}, {2}, one_to_two, 100), 400 - payload_start(one_to_two));
  const PhaseTransferTiming b =
      place(builder, request(0, {}, {3}, zero_to_three, 80), 520 - payload_start(zero_to_three));
  ASSERT_EQ(a.sender_payload_start, 400u);
  ASSERT_EQ(a.sender_payload_end, 500u);
  ASSERT_EQ(b.sender_payload_start, 520u);
  ASSERT_EQ(b.sender_payload_end, 600u);

  const TransferRows paired = paired_rows(topology, 0, {4, 5}, 64);
  const uint32_t expected = 600 - payload_start(paired);
  EXPECT_EQ(deferred_offset(builder, request(0, Tiles{1}, Tiles{4, 5}, paired, 64), 0), expected);
  EXPECT_EQ(validated_offset(builder, request(0, Tiles{1}, Tiles{4, 5}, paired, 64), 0), expected);

  // The offset the busy tile alone asks for is not a placement.
  PhaseProgramBuilder copy = builder;
  ExchangeResult<PhaseTransferTiming> at_busy_end =
      commit_at(copy, request(0, Tiles{1}, Tiles{4, 5}, paired, 64), 500);
  ASSERT_FALSE(at_busy_end.has_value());
  EXPECT_TRUE(at_busy_end.error().is_schedule("overlapping outgoing messages"));

  const PhaseTransferTiming c = place(builder, request(0, {1}, {4, 5}, paired, 64), expected);
  EXPECT_EQ(c.sender_payload_start, 600u);
  expect_finishes(builder);
}

// ---- Receivers ---------------------------------------------------------------------

TEST(PhaseProgramBuilderReceive, ContinuingReceiveDropsItsPointerAndReplacesTheTeardown) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  const TransferRows first = multicast_rows(topology, 0, {2}, 8, {0x50000});
  const PhaseTransferTiming a = place(builder, request(0, {}, {2}, first, 8), 0);
  const std::vector<ReceiveEvent> first_events = builder.tiles()[2].receive_events;
  ASSERT_EQ(first_events.size(), 3u);
  const ReceiveEvent source = first_events[0];
  const ReceiveEvent teardown = first_events[1];
  const ReceiveEvent pointer = first_events[2];
  ASSERT_EQ(source.kind(), kSource);
  ASSERT_EQ(teardown.kind(), kTeardown);
  ASSERT_EQ(pointer.kind(), kPointer);
  ASSERT_EQ(builder.tiles()[2].last_receive->next_address, 0x50020u);

  struct Case {
    uint32_t address;
    bool continues;
  };
  for (const Case c : {Case{0x50020, true}, Case{0x50024, false}}) {
    PhaseProgramBuilder b = builder;
    const TransferRows second = multicast_rows(topology, 0, {2}, 8, {c.address});
    // The second receive starts exactly when the first one's data is complete.
    ExchangeResult<uint32_t> offset = validated_offset(b, request(0, {}, Tiles{2}, second, 8), 0);
    ASSERT_TRUE(offset.has_value()) << text(offset.error());
    EXPECT_EQ(*offset, 8u);
    const PhaseTransferTiming t = place(b, request(0, {}, {2}, second, 8), *offset);
    EXPECT_EQ(t.pointers[0], a.payload_ready[0]);

    // The previous teardown gives way to the new source at the same cycle.
    std::vector<ReceiveEvent> expected = {source,
                                          {teardown.time, source.word(), kSource},
                                          {teardown.time + 8, teardown.word(), kTeardown},
                                          pointer};
    if (!c.continues) {
      expected.push_back(
          {a.payload_ready[0], (pointer.word() & 0xFFFC0000u) | c.address / 4, pointer.kind()});
    }
    EXPECT_EQ(b.tiles()[2].receive_events, expected) << c.address;
    EXPECT_EQ(b.tiles()[2].last_receive->next_address, c.address + 32);
    EXPECT_EQ(b.tiles()[2].last_receive->source_ready, teardown.time + 8);
    expect_finishes(b);
  }
}

TEST(PhaseProgramBuilderReceive, OverlappingReceiveStreamsAreRefused) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  place(builder, request(0, {}, {2}, multicast_rows(topology, 0, {2}, 8), 8), 0);
  const std::vector<TileState> before = state_of(builder);
  ExchangeResult<PhaseTransferTiming> appended =
      commit_at(builder, request(1, {}, Tiles{2}, multicast_rows(topology, 1, {2}, 8), 8), 3);
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().is_schedule("overlapping receive streams"));
  EXPECT_EQ(state_of(builder), before);
}

// A window event may share a cycle with an existing event only as a pointer
// with a source or teardown.
TEST(PhaseProgramBuilderSearch, SourceMayShareACycleWithAnOrdinaryPointer) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  place(builder, request(0, {}, {2}, multicast_rows(topology, 0, {2}, 8), 8), 0);
  const uint32_t pointer = builder.tiles()[2].receive_events.back().time;
  ASSERT_EQ(builder.tiles()[2].receive_events.back().kind(), kPointer);

  const TransferRows second = multicast_rows(topology, 1, {2}, 8, {0x60000});
  ExchangeResult<ReceiveRowTiming> row = receive_row_timing(second.receiver_rows[0], 0);
  ASSERT_TRUE(row.has_value());
  const uint32_t start = pointer - *row->source;
  EXPECT_EQ(validated_offset(builder, request(1, {}, Tiles{2}, second, 8), start), start);
  place(builder, request(1, {}, {2}, second, 8), start);
  expect_finishes(builder);
}

TEST(PhaseProgramBuilderSearch, SourceCannotShareACycleWithAPairedFormatEnd) {
  const Topology topology = c600_prefix(8);
  PhaseProgramBuilder builder(8);
  place(builder, request(0, {1}, {4, 5}, paired_rows(topology, 0, {4, 5}, 64), 64), 0);
  const std::vector<ReceiveEvent>& events = builder.tiles()[4].receive_events;
  const uint32_t format_end = events.back().time;
  ASSERT_EQ(events.back().kind(), kPairedFormat);

  const TransferRows ordinary = multicast_rows(topology, 2, {4}, 8);
  ExchangeResult<ReceiveRowTiming> row = receive_row_timing(ordinary.receiver_rows[0], 0);
  ASSERT_TRUE(row.has_value());
  const uint32_t start = format_end - *row->source;
  EXPECT_EQ(deferred_offset(builder, request(2, {}, Tiles{4}, ordinary, 8), start), start + 1);
  EXPECT_EQ(validated_offset(builder, request(2, {}, Tiles{4}, ordinary, 8), start), start + 1);
  place(builder, request(2, {}, {4}, ordinary, 8), start + 1);
  expect_finishes(builder);
}

TEST(PhaseProgramBuilderSearch, SourceCannotShareACycleWithAPairedTeardownItDoesNotReplace) {
  const Topology topology = c600_prefix(8);
  PhaseProgramBuilder builder(8);
  place(builder, request(0, {1}, {4, 5}, paired_rows(topology, 0, {4, 5}, 64), 64), 0);
  const ReceiveEvent* teardown = nullptr;
  for (const ReceiveEvent& e : builder.tiles()[4].receive_events)
    if (e.kind() == kPairedTeardown) teardown = &e;
  ASSERT_NE(teardown, nullptr);
  // An ordinary receive right after a paired one would start on its teardown;
  // only a continuing paired receive may replace it.
  ASSERT_EQ(teardown->time, builder.tiles()[4].last_receive->source_ready);

  // The fabric's own rows set the pointer just one cycle too early for that;
  // this row waits ten cycles longer before it sets the pointer.
  TransferRows ordinary = multicast_rows(topology, 2, {4}, 8);
  ASSERT_EQ(classify(ordinary.receiver_rows[0][3]), InstructionClass::PicControl);
  ordinary.receiver_rows[0][3] += 10u << 19;
  ExchangeResult<ReceiveRowTiming> row = receive_row_timing(ordinary.receiver_rows[0], 0);
  ASSERT_TRUE(row.has_value());
  const uint32_t start = teardown->time - *row->source;
  const uint32_t after_pointer = builder.tiles()[4].last_receive->payload_ready - *row->pointer;
  ASSERT_LT(after_pointer, start);
  EXPECT_EQ(deferred_offset(builder, request(2, {}, Tiles{4}, ordinary, 8), start), start + 1);
  EXPECT_EQ(validated_offset(builder, request(2, {}, Tiles{4}, ordinary, 8), start), start + 1);
  place(builder, request(2, {}, {4}, ordinary, 8), start + 1);
  expect_finishes(builder);
}

TEST(PhaseProgramBuilderSearch, ReceiveControlsAvoidTheFirstCyclesOfTheTilesOwnSend) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  const TransferRows send = point_to_point_rows(topology, 2, 3, 10);
  const PhaseTransferTiming sent = place(builder, request(2, {}, {3}, send, 10), 100);

  const TransferRows receive = multicast_rows(topology, 0, {2}, 8);
  ExchangeResult<ReceiveRowTiming> row = receive_row_timing(receive.receiver_rows[0], 0);
  ASSERT_TRUE(row.has_value());
  // The source control would land on the send's first cycle, then on the one after it.
  const uint32_t start = sent.sender_payload_start - *row->source;
  EXPECT_EQ(deferred_offset(builder, request(0, {}, Tiles{2}, receive, 8), start), start + 2);
  EXPECT_EQ(validated_offset(builder, request(0, {}, Tiles{2}, receive, 8), start), start + 2);
  place(builder, request(0, {}, {2}, receive, 8), start + 2);
  expect_finishes(builder);
}

// A paired receive that continues the tile's previous one drops the previous
// format end. Here that format end sat on the first cycle after the start of
// the tile's own send, so the tile did not encode before; the validated search
// must not give up on the receiver for that, only on its changed copy.
TEST(PhaseProgramBuilderValidation, ReceiverThatDoesNotEncodeYetIsRepairedByAMergedFormat) {
  const Topology topology = c600_prefix(8);
  PhaseProgramBuilder builder(8);
  const TransferRows paired = paired_rows(topology, 0, {4, 5}, 64);
  ExchangeResult<ReceiveRowTiming> row = receive_row_timing(paired.receiver_rows[0], 0);
  ASSERT_TRUE(row.has_value());
  const uint32_t first = 100;
  const uint32_t format_end = first + *row->format_end;

  const TransferRows send = point_to_point_rows(topology, 4, 6, 100);
  place(builder, request(4, {}, {6}, send, 100), format_end - 1 - payload_start(send));
  place(builder, request(0, {}, {4, 5}, paired, 64), first);
  ExchangeResult<std::shared_ptr<const EncodedSchedule>> broken = builder.tiles()[4].encoded();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is_schedule("unencodable initial send control"));

  // An ordinary receive leaves the format end in place: its changed copy
  // fails, and the failed search changes nothing.
  const std::vector<TileState> before = state_of(builder);
  const TransferRows ordinary = multicast_rows(topology, 2, {4}, 8);
  ExchangeResult<uint32_t> refused =
      validated_offset(builder, request(2, {}, Tiles{4}, ordinary, 8), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_schedule("unencodable initial send control"));
  EXPECT_EQ(state_of(builder), before);

  const uint32_t next = first + 64;
  EXPECT_EQ(deferred_offset(builder, request(0, {}, Tiles{4, 5}, paired, 64), 0), next);
  ExchangeResult<Placement> placement =
      builder.search(request(0, {}, Tiles{4, 5}, paired, 64), 0, EncodingValidation::Incremental);
  ASSERT_TRUE(placement.has_value()) << text(placement.error());
  EXPECT_EQ(placement->offset(), next);
  ASSERT_TRUE(builder.commit(std::move(*placement)));
  for (const ReceiveEvent& e : builder.tiles()[4].receive_events) EXPECT_NE(e.time, format_end);
  EXPECT_TRUE(builder.tiles()[4].last_receive->paired);
  expect_finishes(builder);
}

// ---- Placements ---------------------------------------------------------------------

TEST(PhaseProgramBuilderPlacement, CommittingAValidatedPlacementInstallsItsEncodings) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  place(builder, request(0, {}, {2}, multicast_rows(topology, 0, {2}, 8), 8), 0);
  const TransferRows rows = multicast_rows(topology, 0, {2, 3}, 8, {0x50020, 0x1000});

  const std::vector<TileState> before = state_of(builder);
  ExchangeResult<Placement> placement =
      builder.search(request(0, {}, Tiles{2, 3}, rows, 8), 0, EncodingValidation::Incremental);
  ASSERT_TRUE(placement.has_value()) << text(placement.error());
  EXPECT_EQ(state_of(builder), before);
  EXPECT_EQ(placement->source(), PlacementSource::Search);
  EXPECT_EQ(placement->validation(), EncodingValidation::Incremental);
  EXPECT_EQ(placement->generation(), builder.generation());
  // The placement holds its own copy of the transfer.
  const TransferCopy& transfer = placement->transfer();
  EXPECT_EQ(transfer.sender, 0);
  EXPECT_TRUE(transfer.busy_tiles.empty());
  EXPECT_EQ(transfer.receivers, (Tiles{2, 3}));
  EXPECT_EQ(transfer.rows, rows);
  EXPECT_EQ(transfer.items, 8u);
  // Each change holds its validated encoding as what it adds to the tile's.
  std::vector<std::pair<uint16_t, std::vector<InstructionWord>>> encodings;
  for (const TileChange& change : placement->changes()) {
    ASSERT_EQ(change.encoding, ChangeEncoding::Validated) << change.tile;
    EncodedSchedule validated = change.base ? *change.base : EncodedSchedule{};
    extend_encoding(validated, change.resume, change.tail);
    encodings.emplace_back(change.tile, flatten(validated.words));
  }
  EXPECT_EQ(encodings.size(), 3u);
  EXPECT_EQ(encodings[0].first, 0);
  EXPECT_EQ(encodings[1].first, 2);
  EXPECT_EQ(encodings[2].first, 3);

  EXPECT_EQ(timing_at(builder, request(0, {}, Tiles{2, 3}, rows, 8), placement->offset()),
            placement->timing());
  EXPECT_EQ(state_of(builder), before);
  const uint64_t searched_at = builder.generation();
  PhaseProgramBuilder twin = builder;
  const ExchangeResult<PhaseTransferTiming> appended =
      commit_at(twin, request(0, {}, Tiles{2, 3}, rows, 8), placement->offset());
  EXPECT_EQ(commit(builder, std::move(placement)), appended);
  EXPECT_NE(builder.generation(), searched_at);
  EXPECT_EQ(state_of(builder), state_of(twin));
  // Installed as the tiles' cached encodings, not left to be encoded again.
  for (const auto& [tile, words] : encodings) {
    ASSERT_NE(builder.tiles()[tile].encoding, nullptr) << tile;
    EXPECT_EQ(flatten(builder.tiles()[tile].encoding->words), words) << tile;
  }
  expect_finishes(builder);
}

// A placement at an offset, even the one a validated search found, is not
// validated: its changes are prepared when it is committed.
TEST(PhaseProgramBuilderPlacement, APlacementAtAnOffsetIsPreparedWhenCommitted) {
  const Topology topology = c600_prefix(4);
  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  struct Case {
    std::string name;
    uint32_t offset_delta;
    uint32_t items;
  };
  for (const Case& c : {Case{"searched", 0, 8}, Case{"offset", 1, 8}, Case{"items", 0, 7}}) {
    PhaseProgramBuilder builder(4);
    ExchangeResult<uint32_t> offset =
        validated_offset(builder, request(0, {}, Tiles{2}, rows, 8), 0);
    ASSERT_TRUE(offset.has_value());
    const uint32_t at = *offset + c.offset_delta;
    ExchangeResult<Placement> placement =
        builder.placement_at(request(0, {}, Tiles{2}, rows, c.items), at);
    ASSERT_TRUE(placement.has_value()) << c.name;
    EXPECT_EQ(placement->source(), PlacementSource::Offset) << c.name;
    EXPECT_EQ(placement->validation(), EncodingValidation::Deferred) << c.name;
    EXPECT_EQ(placement->offset(), at) << c.name;
    EXPECT_EQ(placement->changes().size(), 0u) << c.name;
    const PhaseTransferTiming timing = placement->timing();
    EXPECT_EQ(commit(builder, std::move(placement)), timing) << c.name;
    // Prepared without validation: nothing was encoded for these tiles.
    EXPECT_EQ(builder.tiles()[0].encoding, nullptr) << c.name;
    EXPECT_EQ(builder.tiles()[2].encoding, nullptr) << c.name;
    EXPECT_EQ(builder.tiles()[0].sender_rows[0].offset, at + payload_start(rows)) << c.name;
  }
}

// Searched again from the offset it found, a placement is given back as it
// is; once a commit changes the tiles it is searched for afresh. A placement
// at an offset is always searched for.
TEST(PhaseProgramBuilderPlacement, SearchingAgainFromTheOffsetFoundAgreesUntilTheTilesChange) {
  const Topology topology = c600_prefix(4);
  const TransferRows first = multicast_rows(topology, 0, {2, 3}, 8);
  PhaseProgramBuilder builder(4);
  place(builder, request(0, {}, {2, 3}, first, 8), 0);
  const TransferRows rows = multicast_rows(topology, 0, {2, 3}, 8, {0x50020, 0x50020});
  ExchangeResult<Placement> found =
      builder.search(request(0, {}, Tiles{2, 3}, rows, 8), 0, EncodingValidation::Deferred);
  ASSERT_TRUE(found.has_value());
  const uint32_t offset = found->offset();
  ASSERT_GT(offset, 0u);
  const PhaseTransferTiming timing = found->timing();
  found = builder.search_again(std::move(*found), offset);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->offset(), offset);
  EXPECT_EQ(found->timing(), timing);

  ExchangeResult<Placement> at_zero = builder.placement_at(request(0, {}, Tiles{2, 3}, rows, 8), 0);
  ASSERT_TRUE(at_zero.has_value());
  at_zero = builder.search_again(std::move(*at_zero), 0);
  ASSERT_TRUE(at_zero.has_value());
  EXPECT_EQ(at_zero->offset(), offset);
  EXPECT_EQ(at_zero->source(), PlacementSource::Search);

  // Placed there, the same transfer once more has to go later.
  place(builder, request(0, {}, {2, 3}, rows, 8), offset);
  PhaseProgramBuilder copy = builder;
  const ExchangeResult<Placement> later = builder.search_again(std::move(*found), offset);
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(later->offset(), offset);
  EXPECT_EQ(later->generation(), builder.generation());
  // The same as a builder that never searched before.
  PhaseProgramBuilder unsearched(4);
  place(unsearched, request(0, {}, {2, 3}, first, 8), 0);
  place(unsearched, request(0, {}, {2, 3}, rows, 8), offset);
  EXPECT_EQ(deferred_offset(unsearched, request(0, {}, Tiles{2, 3}, rows, 8), offset),
            later->offset());
  EXPECT_EQ(deferred_offset(copy, request(0, {}, Tiles{2, 3}, rows, 8), offset), later->offset());
}

TEST(PhaseProgramBuilderPlacement, ADeferredSearchPreparesNothingAndSpendsNothing) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(0));
  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  ExchangeResult<Placement> placement =
      builder.search(request(0, {}, Tiles{2}, rows, 8), 5, EncodingValidation::Deferred);
  ASSERT_TRUE(placement.has_value());
  EXPECT_EQ(placement->offset(), 5u);
  EXPECT_EQ(placement->changes().size(), 0u);
  placement = builder.search_again(std::move(*placement), 5);
  ASSERT_TRUE(placement.has_value());
  EXPECT_EQ(placement->offset(), 5u);
  EXPECT_EQ(builder.remaining_budget(), 0u);
  ASSERT_TRUE(commit(builder, std::move(placement)));
  expect_finishes(builder);
}

// Every commit makes a new generation, unique to the builder's tiles: a
// copy shares it until either of them commits, a new builder has its own,
// and neither a search nor a refused commit changes it.
TEST(PhaseProgramBuilderPlacement, GenerationsChangeWithTheTilesAlone) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  EXPECT_NE(builder.generation(), PhaseProgramBuilder(4).generation());
  const uint64_t start = builder.generation();
  PhaseProgramBuilder copy = builder;
  EXPECT_EQ(copy.generation(), start);

  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  ASSERT_TRUE(validated_offset(builder, request(0, {}, Tiles{2}, rows, 8), 0).has_value());
  EXPECT_FALSE(commit_at(builder, request(0, Tiles{9}, Tiles{2}, rows, 8), 0).has_value());
  EXPECT_EQ(builder.generation(), start);

  place(builder, request(0, {}, {2}, rows, 8), 0);
  EXPECT_NE(builder.generation(), start);
  EXPECT_EQ(copy.generation(), start);
  place(copy, request(0, {}, {2}, rows, 8), 0);
  EXPECT_NE(copy.generation(), start);
  EXPECT_NE(copy.generation(), builder.generation());
}

// A placement commits to the tiles it was worked out on, in the builder or in
// a copy of it, and to no others: a commit since, or another builder, makes
// committing it an internal error.
TEST(PhaseProgramBuilderPlacementDeathTest, APlacementWorkedOutBeforeAnotherCommitIsRefused) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4);
  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  ExchangeResult<Placement> stale =
      builder.search(request(0, {}, Tiles{2}, rows, 8), 0, EncodingValidation::Incremental);
  ASSERT_TRUE(stale.has_value());
  PhaseProgramBuilder copy = builder;
  Placement copied = *stale;
  ASSERT_TRUE(copy.commit(std::move(copied)));

  place(builder, request(1, {}, {3}, multicast_rows(topology, 1, {3}, 8), 8), 0);
  const std::vector<TileState> before = state_of(builder);
  EXPECT_DEATH(static_cast<void>(builder.commit(Placement(*stale))),
               "internal error: placement committed to the tiles it was worked out on");
  PhaseProgramBuilder other(4);
  EXPECT_DEATH(static_cast<void>(other.commit(Placement(*stale))),
               "internal error: placement committed to the tiles it was worked out on");
  EXPECT_EQ(state_of(builder), before);
}

// ---- Budget ----------------------------------------------------------------------------

TEST(PhaseProgramBuilderBudget, ExhaustedBudgetFailsTheSearch) {
  const Topology topology = c600_prefix(4);
  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(0));
  ExchangeResult<uint32_t> offset = validated_offset(builder, request(0, {}, Tiles{2}, rows, 8), 0);
  EXPECT_EQ(offset.error(), ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(text(offset.error()), "exchange incremental-encoding work budget exhausted");
  EXPECT_EQ(builder.remaining_budget(), 0u);

  // Searching again from its offset spends the search's work again.
  PhaseProgramBuilder limited(4, std::make_shared<ValidationBudget>(2));
  ExchangeResult<Placement> placement =
      limited.search(request(0, {}, Tiles{2}, rows, 8), 0, EncodingValidation::Incremental);
  ASSERT_TRUE(placement.has_value());
  EXPECT_EQ(limited.remaining_budget(), 0u);
  placement = limited.search_again(std::move(*placement), placement->offset());
  ASSERT_FALSE(placement.has_value());
  EXPECT_EQ(placement.error(), ExchangeError::validation_budget_exceeded());
}

// The work of a search is rows + events + 1 of the sender and of every listed
// receiver, counted on the tiles as they are before the placement.
// A caller that checks the offset found for other hazards searches again
// from it: the placement and the work spent are those of a fresh search from
// there, with a budget that suffices and with one that runs out.
TEST(PhaseProgramBuilderPlacement, SearchingAgainFromTheOffsetFoundKeepsThePlacement) {
  const Topology topology = c600_prefix(4);
  const TransferRows first = multicast_rows(topology, 0, {2, 3}, 8);
  const TransferRows rows = multicast_rows(topology, 0, {2, 3}, 8, {0x50020, 0x50020});
  struct Case {
    std::string name;
    uint64_t budget;
    bool refused;
  };
  // The first placement is not validated; each search of `rows` costs 10.
  for (const Case& c : {Case{"enough", 1000, false}, Case{"runs out", 10 + 9, true}}) {
    PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(c.budget));
    place(builder, request(0, {}, {2, 3}, first, 8), 0);
    PhaseProgramBuilder fresh = builder;
    ExchangeResult<Placement> placement =
        builder.search(request(0, {}, Tiles{2, 3}, rows, 8), 0, EncodingValidation::Incremental);
    ASSERT_TRUE(placement.has_value()) << c.name;
    const uint32_t offset = placement->offset();
    ASSERT_GT(offset, 0u) << c.name;
    const std::vector<TileState> before = state_of(builder);
    ExchangeResult<Placement> again = builder.search_again(std::move(*placement), offset);
    EXPECT_EQ(state_of(builder), before) << c.name;
    if (c.refused) {
      ASSERT_FALSE(again.has_value()) << c.name;
      EXPECT_EQ(again.error(), ExchangeError::validation_budget_exceeded()) << c.name;
      EXPECT_EQ(builder.remaining_budget(), 9u) << c.name;
      continue;
    }
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->offset(), offset) << c.name;
    EXPECT_EQ(builder.remaining_budget(), c.budget - 10 - 10) << c.name;
    // The same as searching from that offset in the first place.
    const ExchangeResult<Placement> direct =
        fresh.search(request(0, {}, Tiles{2, 3}, rows, 8), offset, EncodingValidation::Incremental);
    ASSERT_TRUE(direct.has_value()) << c.name;
    EXPECT_EQ(direct->offset(), offset) << c.name;
    EXPECT_EQ(direct->timing(), again->timing()) << c.name;
    ASSERT_EQ(direct->changes().size(), again->changes().size()) << c.name;
    for (size_t i = 0; i < direct->changes().size(); ++i) {
      const TileChange& a = direct->changes()[i];
      const TileChange& b = again->changes()[i];
      EXPECT_EQ(a.tile, b.tile) << c.name;
      ASSERT_EQ(a.edits.size(), b.edits.size()) << c.name;
      for (size_t e = 0; e < a.edits.size(); ++e) {
        EXPECT_EQ(a.edits[e].kind, b.edits[e].kind) << c.name;
        EXPECT_EQ(a.edits[e].index, b.edits[e].index) << c.name;
      }
      EXPECT_EQ(a.resume, b.resume) << c.name;
      EXPECT_EQ(a.tail.words, b.tail.words) << c.name;
    }
    EXPECT_TRUE(builder.commit(std::move(*again))) << c.name;
    expect_finishes(builder);
  }
}

TEST(PhaseProgramBuilderBudget, WorkCountsTheSenderAndEveryListedReceiver) {
  const Topology topology = c600_prefix(4);
  PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(1000));
  place(builder, request(0, {}, {2, 3}, multicast_rows(topology, 0, {2, 3}, 8), 8), 0);
  ASSERT_EQ(builder.tiles()[0].sender_rows.size(), 1u);
  ASSERT_EQ(builder.tiles()[2].receive_events.size(), 3u);
  ASSERT_EQ(builder.tiles()[3].receive_events.size(), 3u);

  const TransferRows rows = multicast_rows(topology, 0, {2, 3}, 8, {0x50020, 0x50020});
  ASSERT_TRUE(validated_offset(builder, request(0, {}, Tiles{2, 3}, rows, 8), 0).has_value());
  EXPECT_EQ(builder.remaining_budget(), 1000u - (2 + 4 + 4));

  // A receiver listed twice is counted twice; the placement then fails and
  // stages nothing, but the work is spent.
  TransferRows twice = multicast_rows(topology, 0, {2}, 8, {0x50020});
  twice.receiver_rows.push_back(twice.receiver_rows.front());
  const std::vector<TileState> before = state_of(builder);
  ExchangeResult<uint32_t> refused =
      validated_offset(builder, request(0, {}, Tiles{2, 2}, twice, 8), 0);
  EXPECT_EQ(refused.error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(state_of(builder), before);
  EXPECT_EQ(builder.remaining_budget(), 1000u - 10 - (2 + 4 + 4));
}

TEST(PhaseProgramBuilderBudget, CopiesShareTheBudgetTheyWereBuiltWith) {
  const Topology topology = c600_prefix(4);
  const TransferRows rows = multicast_rows(topology, 0, {2}, 8);
  PhaseProgramBuilder builder(4, std::make_shared<ValidationBudget>(3));
  PhaseProgramBuilder copy = builder;
  ASSERT_TRUE(validated_offset(copy, request(0, {}, Tiles{2}, rows, 8), 0).has_value());
  EXPECT_EQ(builder.remaining_budget(), 1u);
  EXPECT_EQ(validated_offset(builder, request(0, {}, Tiles{2}, rows, 8), 0).error(),
            ExchangeError::validation_budget_exceeded());
  // Too little is left: nothing is taken.
  EXPECT_EQ(copy.remaining_budget(), 1u);

  // A builder given another budget spends from that one alone.
  PhaseProgramBuilder other(4, std::make_shared<ValidationBudget>(50));
  ASSERT_TRUE(validated_offset(other, request(0, {}, Tiles{2}, rows, 8), 0).has_value());
  EXPECT_EQ(other.remaining_budget(), 48u);
  EXPECT_EQ(builder.remaining_budget(), 1u);
}

// ---- Whole phases --------------------------------------------------------------------------

// A deterministic mix of point-to-point, multicast and paired transfers over
// sixteen tiles, each placed where the validated search says: every
// placement is accepted and every finished program matches its schedule.
TEST(PhaseProgramBuilderFinish, SearchedPlacementsAlwaysFinish) {
  constexpr uint16_t kTiles = 16;
  const Topology topology = c600_prefix(kTiles);
  PhaseProgramBuilder builder(kTiles, std::make_shared<ValidationBudget>(1u << 30));
  uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  std::vector<uint32_t> next_address(kTiles, 0);
  for (int n = 0; n < 300; ++n) {
    const auto sender = static_cast<uint16_t>(next(kTiles));
    const uint32_t form = next(3);
    Tiles busy;
    Tiles receivers;
    TransferRows rows;
    uint32_t items = 1 + next(120);
    if (form == 2) {
      busy.push_back(sender ^ 1);
      items = 64 + next(40);
      const auto pair = static_cast<uint16_t>(2 * next(kTiles / 2));
      if (pair / 2 == sender / 2) continue;
      receivers = {pair, static_cast<uint16_t>(pair + 1)};
      // Some pairs of tiles cannot be reached with separate control cycles.
      ExchangeResult<MulticastExchange> paired =
          topology.paired_multicast(sender, receivers, items);
      if (!paired) continue;
      rows = TransferRows{paired->sender_row, paired->receiver_rows};
    } else {
      const uint32_t fanout = form == 0 ? 1 : 1 + next(3);
      while (receivers.size() < fanout) {
        const auto r = static_cast<uint16_t>(next(kTiles));
        if (r != sender && std::ranges::find(receivers, r) == receivers.end())
          receivers.push_back(r);
      }
      if (form == 0) {
        rows = point_to_point_rows(topology, sender, receivers[0], items, 4 * next(1000));
      } else {
        std::vector<uint32_t> addresses;
        // Half of the receives continue where the tile's previous one ended.
        for (const uint16_t r : receivers)
          addresses.push_back(next(2) == 0 ? next_address[r] : 4 * next(4096));
        rows = multicast_rows(topology, sender, receivers, items, addresses);
        for (size_t i = 0; i < receivers.size(); ++i)
          next_address[receivers[i]] = addresses[i] + 4 * items;
      }
    }
    const uint32_t start = next(200);
    ExchangeResult<uint32_t> deferred =
        deferred_offset(builder, request(sender, busy, receivers, rows, items), start);
    ASSERT_TRUE(deferred.has_value()) << n << ": " << text(deferred.error());
    ExchangeResult<Placement> placement = builder.search(
        request(sender, busy, receivers, rows, items), start, EncodingValidation::Incremental);
    ASSERT_TRUE(placement.has_value()) << n << ": " << text(placement.error());
    EXPECT_GE(placement->offset(), *deferred) << n;
    ExchangeResult<PhaseTransferTiming> timing = commit(builder, std::move(placement));
    ASSERT_TRUE(timing.has_value()) << n << ": " << text(timing.error());
  }
  expect_finishes(builder);
}

// A deferred placement is made on the tiles in place when committed, a
// validated one replays the changes its search prepared: both leave the same
// lists, fields and programs, receives continuing their tiles' previous ones
// included, and programs encoded in between are resumed from correctly.
TEST(PhaseProgramBuilderPlacement, DeferredAndValidatedCommitsMakeTheSameTiles) {
  constexpr uint16_t kTiles = 8;
  const Topology topology = c600_prefix(kTiles);
  PhaseProgramBuilder validated(kTiles, std::make_shared<ValidationBudget>(1u << 30));
  PhaseProgramBuilder deferred(kTiles);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  std::vector<uint32_t> next_address(kTiles, 0);
  for (int n = 0; n < 200; ++n) {
    const auto sender = static_cast<uint16_t>(next(kTiles));
    const uint32_t items = 1 + next(60);
    Tiles receivers;
    const uint32_t fanout = 1 + next(4);
    while (receivers.size() < fanout) {
      const auto r = static_cast<uint16_t>(next(kTiles));
      if (r != sender && std::ranges::find(receivers, r) == receivers.end()) receivers.push_back(r);
    }
    std::vector<uint32_t> addresses;
    for (const uint16_t r : receivers)
      addresses.push_back(next(2) == 0 ? next_address[r] : 4 * next(4096));
    const TransferRows rows = multicast_rows(topology, sender, receivers, items, addresses);
    for (size_t i = 0; i < receivers.size(); ++i)
      next_address[receivers[i]] = addresses[i] + 4 * items;
    const TransferRequest transfer = request(sender, {}, receivers, rows, items);
    ExchangeResult<Placement> placement =
        validated.search(transfer, next(300), EncodingValidation::Incremental);
    ASSERT_TRUE(placement.has_value()) << n << ": " << text(placement.error());
    const uint32_t offset = placement->offset();
    ASSERT_TRUE(commit(validated, std::move(placement)).has_value()) << n;
    const ExchangeResult<PhaseTransferTiming> timing = commit_at(deferred, transfer, offset);
    ASSERT_TRUE(timing.has_value()) << n << ": " << text(timing.error());
    ASSERT_EQ(state_of(deferred), state_of(validated)) << n;
    ASSERT_EQ(deferred.horizon(), validated.horizon()) << n;
    // Encodings made now are resumed from after the next commits, so the
    // unchanged list prefixes those commits keep must be right.
    if (n % 3 == 0) {
      for (const TileProgramSchedule& tile : deferred.tiles()) {
        if (tile.horizon == 0) continue;
        ASSERT_TRUE(tile.encoded().has_value()) << n;
      }
    }
  }
  const ExchangeResult<FinishedPhase> from_validated = validated.finish();
  const ExchangeResult<FinishedPhase> from_deferred = deferred.finish();
  ASSERT_TRUE(from_validated.has_value()) << text(from_validated.error());
  ASSERT_TRUE(from_deferred.has_value()) << text(from_deferred.error());
  EXPECT_EQ(from_deferred->programs, from_validated->programs);
  EXPECT_EQ(from_deferred->tile_horizons, from_validated->tile_horizons);
}

// Dense multicasts on eight tiles, half of them continuing the previous
// receive of their tiles, searched from around the middle of the phase so
// that receive controls often meet. Where the validated search gives a later
// offset than the deferred one, the deferred offset needs a PicPair send that
// cannot be aligned.
TEST(PhaseProgramBuilderValidation, SearchSkipsOffsetsWhosePicPairSendsCannotBeAligned) {
  constexpr uint16_t kTiles = 8;
  const Topology topology = c600_prefix(kTiles);
  int skipped = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    PhaseProgramBuilder builder(kTiles);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull;
    const auto next = [&](uint32_t bound) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>((state >> 33) % bound);
    };
    std::vector<uint32_t> next_address(kTiles, 0);
    for (int n = 0; n < 100; ++n) {
      const auto sender = static_cast<uint16_t>(next(kTiles));
      const uint32_t fanout = 1 + next(2);
      const uint32_t items = 1 + next(70);
      Tiles receivers;
      while (receivers.size() < fanout) {
        const auto r = static_cast<uint16_t>(next(kTiles));
        if (r != sender && std::ranges::find(receivers, r) == receivers.end())
          receivers.push_back(r);
      }
      std::vector<uint32_t> addresses;
      for (const uint16_t r : receivers) {
        addresses.push_back(next(2) != 0 ? next_address[r] : 4 * next(1000));
        next_address[r] = addresses.back() + 4 * items;
      }
      const TransferRows rows = multicast_rows(topology, sender, receivers, items, addresses);
      const uint32_t start = next(50) + builder.horizon() / 2;

      ExchangeResult<uint32_t> deferred =
          deferred_offset(builder, request(sender, {}, receivers, rows, items), start);
      ExchangeResult<Placement> placement = builder.search(
          request(sender, {}, receivers, rows, items), start, EncodingValidation::Incremental);
      ASSERT_TRUE(deferred.has_value()) << seed << "/" << n << ": " << text(deferred.error());
      ASSERT_TRUE(placement.has_value()) << seed << "/" << n << ": " << text(placement.error());
      ASSERT_GE(placement->offset(), *deferred);
      if (placement->offset() != *deferred) {
        ++skipped;
        PhaseProgramBuilder at_deferred = builder;
        place(at_deferred, request(sender, {}, receivers, rows, items), *deferred);
        ExchangeResult<FinishedPhase> finished = at_deferred.finish();
        ASSERT_FALSE(finished.has_value()) << seed << "/" << n;
        EXPECT_EQ(finished.error(), ExchangeError::instruction_alignment())
            << text(finished.error());
      }
      ASSERT_TRUE(commit(builder, std::move(placement))) << seed << "/" << n;
    }
    expect_finishes(builder);
  }
  EXPECT_GT(skipped, 0);
}

}  // namespace
}  // namespace vexa
