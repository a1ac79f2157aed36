/*
 * Checks the C600 tile layout, the fabric timing functions, the transfer encoders of a topology
 * and the operations that edit or normalise finished rows. Encoder tests build a topology over a
 * prefix of the layout or over a hand-made id list, then compare rows word by word or decode them
 * into cycles with the row timing functions. Several refusal tests are tables with cases that
 * break more than one rule at once, so the expected error also fixes the order of the checks.
 */
#include "exchange/topology.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/row_operations.h"
#include "exchange/row_timing.h"
#include "support/event.h"
#include "testing/capturing_event_sink.h"

namespace vexa {
namespace {

// Rows are compared whole. Expected rows open with kSync and close with kRet, and the slots a
// literal leaves out are zero, so a stray word after the return fails the comparison too.
constexpr InstructionWord kSync = kPhaseEntrySync;
constexpr InstructionWord kRet = kReturnWord;

// Keeps the first `tiles` logical tiles of the layout. Asking for more than the layout holds would
// append zeros, which repeat physical id 0 and make `create` refuse the list. The check is an
// EXPECT because a fatal ASSERT returns no value and cannot be used in a function that returns a
// topology.
Topology c600_topology(size_t tiles = kC600TileCount) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  ExchangeResult<Topology> topology = Topology::create(std::move(physical));
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

// Takes the ids as they are, so a test can use one beyond the layout, such as 1504, or leave out a
// partner. The list must be non-empty and free of repeats.
Topology topology_of(std::vector<uint16_t> physical) {
  ExchangeResult<Topology> topology = Topology::create(std::move(physical));
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

std::string describe(const ExchangeError& e) { return e.to_string(); }

// ---- C600 layout ----------------------------------------------------------

TEST(TopologyC600, IsAPermutationOfEveryPhysicalId) {
  std::vector<uint16_t> ids = Topology::c600();
  ASSERT_EQ(ids.size(), 1472u);
  // Sorting turns the comparison into a test for gaps and repeats: only a list that holds each id
  // from 0 to 1471 once sorts into the plain count.
  std::ranges::sort(ids);
  std::vector<uint16_t> expected(1472);
  std::iota(expected.begin(), expected.end(), uint16_t{0});
  EXPECT_EQ(ids, expected);
}

TEST(TopologyC600, MapsWorkedLogicalTiles) {
  const std::vector<uint16_t> ids = Topology::c600();
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 64);
  // 1409 ^ 2 = 1411, so tiles 46 and 47 are partners although their physical ids are odd.
  EXPECT_EQ(ids[46], 1409);
  EXPECT_EQ(ids[47], 1411);
  EXPECT_EQ(ids[1471], 63);
}

TEST(TopologyC600, LogicalPairsArePhysicalPairs) {
  const std::vector<uint16_t> ids = Topology::c600();
  // The paired tests build on this: with partners at k and k + 1, a run of tiles that starts at an
  // even tile and has an even length is a list of whole pairs.
  for (size_t k = 0; k < ids.size(); k += 2) EXPECT_EQ(ids[k] ^ 2, ids[k + 1]) << k;
}

// ---- Timing and direction -------------------------------------------------

TEST(TopologyTiming, TimeToMuxOverAllDistinctC600PairsSpansItsRange) {
  const std::vector<uint16_t> ids = Topology::c600();
  int32_t lowest = std::numeric_limits<int32_t>::max();
  int32_t highest = std::numeric_limits<int32_t>::min();
  // Both orders of a pair are tried, since the arguments are sender and receiver: 1472 * 1471 =
  // 2165312 ordered pairs.
  for (uint16_t s : ids) {
    for (uint16_t r : ids) {
      if (s == r) continue;
      const int32_t t = time_to_mux(s, r);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
    }
  }
  EXPECT_EQ(lowest, -78);
  // A point-to-point sender waits 112 - T cycles, so this upper bound keeps the wait from going
  // negative between distinct C600 tiles. At the lower bound the wait is 112 + 78 = 190.
  EXPECT_EQ(highest, 112);
}

TEST(TopologyTiming, NeighbouringPairTiles) {
  // Logical 0 and 1: physical 0 and 2, D = 2.
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(direction(0, 2), 1);
  // Physical 64 to 0 has D = 1, still positive; 1504 to 0 reaches beyond the fabric.
  EXPECT_EQ(time_to_mux(64, 0), -27);
  EXPECT_EQ(direction(64, 0), 1);
  EXPECT_EQ(time_to_mux(1504, 2), 113);
}

TEST(TopologyTiming, DirectionIsTwoForANonPositiveMeasure) {
  // Logical 780 (physical 1440) to logical 0 has D = -47.
  EXPECT_EQ(direction(1440, 0), 2);
  // A sender with T = 112 has no cycle to spare before a first word due at cycle 112. The transfer
  // tests below use this pair for rows without a delay forced by distance.
  EXPECT_EQ(time_to_mux(1440, 0), 112);
}

// ---- Construction and partners --------------------------------------------

TEST(TopologyCreate, RefusesEmptyAndRepeatedIds) {
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::receiver_set());
  // The repeat need not be between neighbours. Gaps and unsorted ids are accepted, as {4, 9, 6}
  // shows, and their order must survive because the index is the logical tile.
  EXPECT_EQ(Topology::create({4, 9, 4}).error(), ExchangeError::receiver_set());
  const ExchangeResult<Topology> ok = Topology::create({4, 9, 6});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->physical_tiles(), (std::vector<uint16_t>{4, 9, 6}));
  EXPECT_EQ(ok->tile_count(), 3u);
}

TEST(TopologyPairedLogical, FindsThePartnerOnTheC600Prefix) {
  const Topology topology = c600_topology(64);
  EXPECT_EQ(topology.paired_logical(0), 1);
  EXPECT_EQ(topology.paired_logical(1), 0);
  EXPECT_EQ(topology.paired_logical(46), 47);
  // 64 is one past the last logical tile here. It is also a physical id of this topology, at
  // logical 2, so the error shows that the argument is read as a logical tile.
  EXPECT_EQ(topology.paired_logical(64).error(), ExchangeError::tile(64));
}

TEST(TopologyPairedLogical, MissingPartnerIsATileError) {
  // The partner of physical 0 is 2, past the largest id in the list. The reverse table ends at
  // that largest id, so the look-up has to check its bound before it reads.
  EXPECT_EQ(c600_topology(1).paired_logical(0).error(), ExchangeError::tile(0));
  // Partner of physical 6 is 4, listed at logical 2; physical 9 has no partner (11).
  const Topology topology = topology_of({6, 9, 4});
  EXPECT_EQ(topology.paired_logical(0), 2);
  // Partner 11 lies past the end of the reverse table too, as the largest id here is 9.
  EXPECT_EQ(topology.paired_logical(1).error(), ExchangeError::tile(1));
}

// ---- Point-to-point ---------------------------------------------------------

TEST(TopologyPointToPoint, ChecksInOrder) {
  const Topology topology = c600_topology(4);
  struct Case {
    uint16_t sender;
    uint16_t receiver;
    uint32_t words;
    ExchangeError error;
  };
  const Case cases[] = {
      {9, 9, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      // Equal endpoints are refused before either is checked against the tile count.
      {9, 9, 4, ExchangeError::duplicate_tile()},
      {9, 8, 4, ExchangeError::tile(9)},
      {0, 8, 4, ExchangeError::tile(8)},
  };
  for (const Case& c : cases) {
    const auto result = topology.point_to_point(c.sender, c.receiver, c.words);
    ASSERT_FALSE(result.has_value()) << c.sender << "->" << c.receiver;
    EXPECT_EQ(result.error(), c.error) << describe(result.error());
  }
}

TEST(TopologyPointToPoint, SenderTooFarAwayCannotBeDelayed) {
  // T is 113 from 1504 to 2, so the sender would have to start at 112 - 113 = -1, before the phase
  // entry.
  const auto result = topology_of({1504, 2}).point_to_point(0, 1, 4);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_schedule("sender delay"));
}

TEST(TopologyPointToPoint, TenWordsBetweenPairTiles) {
  const auto exchange = c600_topology(4).point_to_point(0, 1, 10);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // T is -28, so the send starts at 112 + 28 = 140.
  EXPECT_EQ(exchange->sender_row,
            (InstructionRow{kSync, delay_word(140), explicit_send_word(10, 0, 1), kRet}));
  // Word 1 is the source control that `finalize_point_receiver` fills in later. Its 0 is a
  // placeholder and only happens to equal the sender's physical id.
  EXPECT_EQ(exchange->receiver.patch_index, 1u);
  // A control with wait n takes effect n + 1 cycles after the one before it, while a Delay lasts
  // exactly its count. So the source is selected at 113, the teardown falls at 113 + 10 = 123, the
  // pointer at 123 + 42 = 165, and the row ends at 165 + 15 = 180.
  EXPECT_EQ(
      exchange->receiver.words,
      (std::array<InstructionWord, 8>{kSync, xpic_control_word(0, 112), xpic_control_word(0x640, 9),
                                      pic_control_word(0, 41), delay_word(15), kRet}));
}

TEST(TopologyPointToPoint, LongPayloadContinuesWithAnOffsetSend) {
  const auto exchange = c600_topology(4).point_to_point(0, 1, 65);
  ASSERT_TRUE(exchange.has_value());
  // The first send takes 64 words; an offset send, which has no address operand of its own,
  // carries the remaining one.
  EXPECT_EQ(exchange->sender_row,
            (InstructionRow{kSync, delay_word(140), explicit_send_word(64, 0, 1),
                            offset_send_word(1, 1), kRet}));
}

TEST(TopologyPointToPoint, FarSenderStartsAtOnceAndWaitsAfterAShortPayload) {
  // Logical 780 to 0: T = 112, direction 2; 1 word leaves 112 - 1 - 106 = 5 cycles.
  const Topology topology = c600_topology(800);
  const auto one = topology.point_to_point(780, 0, 1);
  ASSERT_TRUE(one.has_value());
  // No Delay comes before the send because 112 - T is 0. The one-word send and the wait of 5
  // together fill six cycles.
  EXPECT_EQ(one->sender_row,
            (InstructionRow{kSync, explicit_send_word(1, 0, 2), delay_word(5), kRet}));
  const auto six = topology.point_to_point(780, 0, 6);
  ASSERT_TRUE(six.has_value());
  // Six words fill those cycles on their own, 112 - 6 - 106 = 0, so the row needs no Delay at all.
  EXPECT_EQ(six->sender_row, (InstructionRow{kSync, explicit_send_word(6, 0, 2), kRet}));
}

// Up to 51 words the teardown comes before the receive pointer, from 52 on after it. In fabric row
// 1, 51 words give a teardown at 113 + 51 = 164 and a pointer at 164 + 3 = 167. With 52 words the
// pointer, still at 167, is written first and the teardown follows at 168. 53 words need that same
// cycle, so both rows are equal.
TEST(TopologyPointToPoint, ReceiverLayoutSwitchesAtFiftyTwoWords) {
  // Receiver logical 2 is physical 64, fabric row 1.
  const Topology topology = c600_topology(4);
  struct Case {
    uint32_t words;
    std::array<InstructionWord, 8> expected;
  };
  const Case cases[] = {
      {51,
       {kSync, xpic_control_word(0, 112), xpic_control_word(0x640, 50), pic_control_word(0, 2),
        delay_word(56), kRet}},
      {52,
       {kSync, xpic_control_word(0, 112), pic_control_word(0, 53), xpic_control_word(0x640, 0),
        delay_word(57), kRet}},
      {53,
       {kSync, xpic_control_word(0, 112), pic_control_word(0, 53), xpic_control_word(0x640, 0),
        delay_word(57), kRet}},
      {4148,
       {kSync, xpic_control_word(0, 112), pic_control_word(0, 53), xpic_control_word(0x640, 4095),
        delay_word(57), kRet}},
  };
  for (const Case& c : cases) {
    const auto exchange = topology.point_to_point(0, 2, c.words);
    ASSERT_TRUE(exchange.has_value()) << c.words;
    EXPECT_EQ(exchange->receiver.words, c.expected) << c.words;
  }
}

TEST(TopologyPointToPoint, ReceiverControlsTakeEffectWhereTheDataIs) {
  // Receiver logical 2 is fabric row 1; the first word arrives at A = 112.
  const Topology topology = c600_topology(4);
  constexpr uint32_t kA = 112;
  constexpr uint32_t kRow = 1;
  // The lengths lie on both sides of the layout switch and reach up to the longest payload.
  for (uint32_t words : {1u, 30u, 51u, 52u, 53u, 100u, 4148u}) {
    const auto exchange = topology.point_to_point(0, 2, words);
    ASSERT_TRUE(exchange.has_value());
    // The timing decoder takes a finished row, so a sender has to be written in first. Physical 0
    // leaves the source control as it was.
    const auto row = finalize_point_receiver(exchange->receiver, 0);
    ASSERT_TRUE(row.has_value());
    const auto timing = receive_row_timing(*row, 0);
    ASSERT_TRUE(timing.has_value()) << describe(timing.error());
    EXPECT_EQ(timing->source, kA + 1) << words;
    EXPECT_EQ(timing->pointer, kA + 2 * kRow + 53) << words;
    // At 52 words the last form would give 112 + 2 + 52 + 1 = 167, the cycle of the pointer
    // itself. The teardown therefore goes one cycle later, to 168, and the horizon below moves by
    // the same cycle.
    const uint32_t release = words < 52    ? kA + words + 1
                             : words == 52 ? kA + 2 * kRow + 54
                                           : kA + 2 * kRow + words + 1;
    EXPECT_EQ(timing->teardown, release) << words;
    EXPECT_EQ(timing->horizon, kA + 2 * kRow + words + 58 + (words == 52 ? 1 : 0)) << words;
  }
}

TEST(TopologyPointToPoint, EmitsItsDebugEvent) {
  // The sink has to exist before the transfer runs in order to capture its event. Selecting by
  // message keeps other events out of the count.
  CapturingEventSink sink;
  ASSERT_TRUE(c600_topology(4).point_to_point(0, 3, 12).has_value());
  const std::vector<Event> events = sink.with_message("assembled point-to-point exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vexa_exchange");
  EXPECT_EQ(events[0].level, EventLevel::Debug);
  EXPECT_EQ(events[0].fields,
            (std::vector<EventField>{
                {"sender_logical", "0"}, {"receiver_logical", "3"}, {"count", "12"}}));
}

// ---- Multicast ---------------------------------------------------------------

TEST(TopologyMulticast, ChecksInOrder) {
  const Topology topology = c600_topology(4);
  struct Case {
    uint16_t sender;
    std::vector<uint16_t> receivers;
    uint32_t words;
    uint32_t schedule_offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {9, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {9, {}, 4, 0, ExchangeError::tile(9)},
      {0, {}, 4, 0, ExchangeError::receiver_set()},
      {2, {2}, 4, 0, ExchangeError::receiver_set()},
      {0, {1, 4}, 4, 0, ExchangeError::receiver_set()},
      {0, {1, 2, 1}, 4, 0, ExchangeError::receiver_set()},
      {0, {1}, 4, 4096, ExchangeError::schedule("multicast start cycle")},
      {0,
       {1},
       4,
       std::numeric_limits<uint32_t>::max(),
       ExchangeError::schedule("multicast start cycle")},
  };
  for (const Case& c : cases) {
    const auto result = topology.multicast(c.sender, c.receivers, c.words, c.schedule_offset);
    ASSERT_FALSE(result.has_value()) << c.error.to_string();
    EXPECT_EQ(result.error(), c.error) << describe(result.error());
  }
}

TEST(TopologyMulticast, EarlyReceiverDelaysTheSend) {
  // Logical 0 to logical 13 (physical 386, fabric row 6): T = -40, direction 1.
  const auto exchange = c600_topology(16).multicast(0, std::vector<uint16_t>{13}, 8, 0);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // With offset 0 the send is held back 40 cycles so that the first word arrives at cycle 0 and
  // not 40 cycles before the phase entry.
  EXPECT_EQ(exchange->sender_row,
            (InstructionRow{kSync, delay_word(40), explicit_send_word(8, 0, 1), kRet}));
  ASSERT_EQ(exchange->receiver_rows.size(), 1u);
  // The source is selected at 1 and torn down at 1 + 8 = 9. The pointer follows at 9 + 56 = 65,
  // which is the arrival 0 plus 2 * 6 for fabric row 6 plus 53.
  EXPECT_EQ(exchange->receiver_rows[0],
            (InstructionRow{kSync, xpic_control_word(0, 0), xpic_control_word(0x640, 7),
                            pic_control_word(0x14000, 55), delay_word(13), kRet}));
}

TEST(TopologyMulticast, SeveralReceiversUseBothDirections) {
  // Sender logical 2 (physical 64) to physical 0, 2 and itself: T = -27, -26
  // and -29. The sender may be among several receivers.
  const std::vector<uint16_t> receivers{0, 1, 2};
  const auto exchange = c600_topology(4).multicast(2, receivers, 60, 100);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // The smallest T, -29, puts the start at 100 + 29 = 129, so the earliest arrival falls exactly
  // on the schedule offset. The first word reaches the three tiles at 102, 103 and 100, which are
  // the waits of their source controls. Control 3 is directions 1 and 2 combined.
  EXPECT_EQ(exchange->sender_row,
            (InstructionRow{kSync, delay_word(129), explicit_send_word(60, 0, 3), kRet}));
  ASSERT_EQ(exchange->receiver_rows.size(), 3u);
  EXPECT_EQ(exchange->receiver_rows[0],
            (InstructionRow{kSync, xpic_control_word(64, 102), pic_control_word(0x14000, 51),
                            xpic_control_word(0x640, 7), delay_word(57), kRet}));
  EXPECT_EQ(exchange->receiver_rows[1][1], xpic_control_word(64, 103));
  EXPECT_EQ(exchange->receiver_rows[2][1], xpic_control_word(64, 100));
  // The source takes effect at 101 and the pointer is due at 100 + 2 + 53 = 155 in fabric row 1,
  // so the wait is 155 - 101 - 1 = 53.
  EXPECT_EQ(exchange->receiver_rows[2][2], pic_control_word(0x14000, 53));
}

TEST(TopologyMulticast, ShortSenderRowLastsSixCycles) {
  // Logical 780 to 0: T = 112, no start delay.
  const auto exchange = c600_topology(800).multicast(780, std::vector<uint16_t>{0}, 2, 3);
  ASSERT_TRUE(exchange.has_value());
  // The offset alone sets the start, since the word does not arrive early. Then 3 + 2 = 5 cycles
  // leave one to fill.
  EXPECT_EQ(exchange->sender_row, (InstructionRow{kSync, delay_word(3), explicit_send_word(2, 0, 2),
                                                  delay_word(1), kRet}));
  const auto timing = sender_row_timing(exchange->sender_row, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->horizon, 6u);
}

TEST(TopologyMulticast, ReceiveCycleMustBeEncodable) {
  // Logical 768 to 0: T = 100, so the first word arrives at schedule_offset + 100.
  const Topology topology = c600_topology(800);
  const std::vector<uint16_t> receivers{0};
  // 3995 + 100 = 4095 is the largest wait a control holds. One cycle more is refused for the
  // receiver's sake, although the sender's own start at 3996 would still fit.
  const auto last = topology.multicast(768, receivers, 4, 3995);
  ASSERT_TRUE(last.has_value());
  // The source control names the sender by physical id: logical 768 is physical 1056.
  EXPECT_EQ(last->receiver_rows[0][1], xpic_control_word(1056, 4095));
  const auto beyond = topology.multicast(768, receivers, 4, 3996);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().is_schedule("multicast receive cycle"));
}

TEST(TopologyMulticast, EmitsItsDebugEvent) {
  CapturingEventSink sink;
  ASSERT_TRUE(c600_topology(4).multicast(0, std::vector<uint16_t>{1, 3}, 9, 7).has_value());
  const std::vector<Event> events = sink.with_message("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vexa_exchange");
  EXPECT_EQ(events[0].level, EventLevel::Debug);
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"sender_logical", "0"},
                                                       {"receiver_logical", "[1, 3]"},
                                                       {"count", "9"},
                                                       {"schedule_offset", "7"}}));
}

// ---- Paired multicast ----------------------------------------------------------

TEST(TopologyPairedMulticast, ChecksInOrder) {
  const Topology topology = c600_topology(6);
  const Topology odd = c600_topology(5);
  struct Case {
    const Topology* topology;
    uint16_t sender;
    std::vector<uint16_t> receivers;
    uint32_t words;
    ExchangeError error;
  };
  const Case cases[] = {
      {&topology, 0, {2, 3}, 63, ExchangeError::count(63)},
      {&topology, 0, {2, 3}, 4149, ExchangeError::count(4149)},
      {&topology, 9, {}, 64, ExchangeError::receiver_set()},
      {&topology, 0, {2, 3, 4}, 64, ExchangeError::receiver_set()},
      {&topology, 9, {2, 2}, 64, ExchangeError::receiver_set()},
      {&topology, 2, {2, 3}, 64, ExchangeError::receiver_set()},
      {&topology, 9, {2, 3}, 64, ExchangeError::tile(9)},
      {&odd, 4, {2, 3}, 64, ExchangeError::tile(4)},
      {&topology, 0, {2, 1}, 64, ExchangeError::receiver_set()},
      {&topology, 0, {2, 9}, 64, ExchangeError::receiver_set()},
      {&odd, 0, {2, 4}, 64, ExchangeError::receiver_set()},
      {&topology, 0, {2, 4}, 64, ExchangeError::receiver_set()},
  };
  for (const Case& c : cases) {
    const auto result = c.topology->paired_multicast(c.sender, c.receivers, c.words);
    ASSERT_FALSE(result.has_value()) << c.error.to_string();
    EXPECT_EQ(result.error(), c.error) << describe(result.error());
  }
}

TEST(TopologyPairedMulticast, OnePairOfReceivers) {
  // Sender logical 0 to physical 64 (T = -31) and 66 (T = -30), both fabric
  // row 1, direction 1. Both wait for the later arrival -30, moved to cycle 1.
  const auto exchange = c600_topology(6).paired_multicast(0, std::vector<uint16_t>{2, 3}, 64);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // The delay of 31 moves the arrivals from -31 and -30 to cycles 0 and 1. Control 5 is direction
  // 1 plus 4, the mark of a paired send.
  EXPECT_EQ(exchange->sender_row,
            (InstructionRow{kSync, delay_word(31), explicit_send_word(64, 0, 5), kRet}));
  ASSERT_EQ(exchange->receiver_rows.size(), 2u);
  // The tile the data reaches first drives the pair's multiplexer.
  EXPECT_EQ(exchange->receiver_rows[0],
            (InstructionRow{kSync, xpic_control_word(0x2000, 0), pic_control_word(0x40001, 52),
                            pic_control_word(0, 1), xpic_control_word(0x2640, 8),
                            pic_control_word(0x40000, 52), delay_word(7), kRet, 0}));
  // Without source and teardown the waits grow so that the other controls keep their cycles: the
  // format starts at 53 + 1 = 54, the pointer follows at 56 and the format ends at 56 + 62 = 118.
  EXPECT_EQ(exchange->receiver_rows[1],
            (InstructionRow{kSync, pic_control_word(0x40001, 53), pic_control_word(0, 1),
                            pic_control_word(0x40000, 61), delay_word(7), kRet}));
}

TEST(TopologyPairedMulticast, SeveralPairsUseEveryDirection) {
  // Partners need not stand side by side in the list: 4 and 5 are at opposite ends here. The rows
  // still follow the order of the list.
  const auto exchange =
      c600_topology(6).paired_multicast(0, std::vector<uint16_t>{4, 2, 3, 5}, 100);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // 100 items split into sends of 64 and 36. Both carry control 7, which is directions 1 and 2
  // plus 4, so the offset send repeats the control of the first.
  EXPECT_EQ(exchange->sender_row[2], explicit_send_word(64, 0, 7));
  EXPECT_EQ(exchange->sender_row[3], offset_send_word(36, 7));
  ASSERT_EQ(exchange->receiver_rows.size(), 4u);
  for (const InstructionRow& row : exchange->receiver_rows) {
    const auto timing = receive_row_timing(row, 0);
    ASSERT_TRUE(timing.has_value()) << describe(timing.error());
    EXPECT_TRUE(timing->paired);
  }
}

TEST(TopologyPairedReceiverRow, IsAPairedReceive) {
  const Topology topology = c600_topology(6);
  // -30 is the `earliest` of a transfer to this pair alone, so the row is the one expected in the
  // one-pair test above.
  const auto near = topology.paired_receiver_row(0, 2, 64, -30);
  ASSERT_TRUE(near.has_value());
  const auto timing = receive_row_timing(*near, 0);
  ASSERT_TRUE(timing.has_value()) << describe(timing.error());
  EXPECT_TRUE(timing->paired);
  EXPECT_EQ(timing->source, 1u);
  EXPECT_EQ(timing->format_start, 54u);
  EXPECT_EQ(timing->pointer, 56u);
  // The teardown comes 64 cycles after the source at 1, and the format end 64 cycles after the
  // format start at 54: one cycle per item.
  EXPECT_EQ(timing->teardown, 65u);
  EXPECT_EQ(timing->format_end, 118u);
  EXPECT_EQ(timing->horizon, 125u);
  ASSERT_EQ(timing->events.size(), 5u);
  EXPECT_EQ(timing->events[2].kind(), kPairedPointer);

  // The other tile of the pair needs neither source nor teardown.
  const auto far = topology.paired_receiver_row(0, 3, 64, -30);
  ASSERT_TRUE(far.has_value());
  const auto far_timing = receive_row_timing(*far, 0);
  ASSERT_TRUE(far_timing.has_value()) << describe(far_timing.error());
  EXPECT_TRUE(far_timing->paired);
  EXPECT_EQ(far_timing->source, std::nullopt);
  EXPECT_EQ(far_timing->teardown, std::nullopt);
  EXPECT_EQ(far_timing->pointer, 56u);
  // Only the format start, the pointer and the format end remain, which moves the pointer from
  // index 2 to index 1.
  ASSERT_EQ(far_timing->events.size(), 3u);
  EXPECT_EQ(far_timing->events[1].kind(), kPairedPointer);
}

// This call has no count limit of its own, unlike `paired_multicast`, so odd lengths reach the
// timing checks. 53 items put the teardown at 1 + 53 = 54, and with 0xFFFFFFF0 the format end at
// 54 + 0xFFFFFFF0 would wrap to 38 in 32 bits. For the capacity case, the near tile's row already
// uses eight words and two Delays would make ten; the far tile's row uses six and grows to eight.
TEST(TopologyPairedReceiverRow, Failures) {
  const Topology topology = c600_topology(6);
  struct Case {
    uint16_t sender;
    uint16_t receiver;
    uint32_t words;
    int32_t earliest;
    ExchangeError error;
  };
  const Case cases[] = {
      {9, 8, 64, 0, ExchangeError::tile(9)},
      {0, 8, 64, 0, ExchangeError::tile(8)},
      // Without padding the pair's arrival -30 lies before the phase entry.
      {0, 2, 64, 1000, ExchangeError::schedule("paired source timing")},
      // 53 = 2 * row + 51 words: the teardown falls on the format start.
      {0, 2, 53, -30, ExchangeError::schedule("paired receive coincident controls")},
      // A wait of more than 0x80000 cycles takes two Delays; the row has no room.
      {0, 2, 64, -600000, ExchangeError::schedule("paired receive row capacity")},
      // The format end lies past the last cycle a row can reach.
      {0, 2, 0xFFFFFFF0, -30, ExchangeError::schedule("paired receive horizon overflow")},
  };
  for (const Case& c : cases) {
    const auto result = topology.paired_receiver_row(c.sender, c.receiver, c.words, c.earliest);
    ASSERT_FALSE(result.has_value()) << c.error.to_string();
    EXPECT_EQ(result.error(), c.error) << describe(result.error());
  }
  // The far tile of the same pair has no source and so has room for both Delays.
  EXPECT_TRUE(topology.paired_receiver_row(0, 3, 64, -600000).has_value());
}

TEST(TopologyPairedMulticast, LongReceiverListsAreCheckedLikeShortOnes) {
  // Beyond a few dozen receivers the membership checks take another path.
  const Topology topology = c600_topology();
  std::vector<uint16_t> receivers(100);
  std::iota(receivers.begin(), receivers.end(), uint16_t{2});
  const auto exchange = topology.paired_multicast(0, receivers, 64);
  ASSERT_TRUE(exchange.has_value()) << describe(exchange.error());
  // 100 rows also exceed the 64 that are held without allocating.
  EXPECT_EQ(exchange->receiver_rows.size(), 100u);
  EXPECT_EQ(exchange->sender_row[2], explicit_send_word(64, 0, 7));

  // Each broken list keeps 100 entries, so none of them is refused for an odd length.
  std::vector<uint16_t> repeated = receivers;
  repeated[99] = 2;
  std::vector<uint16_t> with_sender = receivers;
  with_sender[50] = 0;
  std::vector<uint16_t> with_sender_partner = receivers;
  with_sender_partner[50] = 1;
  std::vector<uint16_t> broken_pair = receivers;
  broken_pair[99] = 200;  // 100 loses its partner 101
  for (const auto& list : {repeated, with_sender, with_sender_partner, broken_pair}) {
    const auto result = topology.paired_multicast(0, list, 64);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::receiver_set());
  }
  // A plain multicast has no pair rule, so here the repeat alone must cause the refusal; in the
  // paired call the same list also leaves 100 without its partner.
  EXPECT_EQ(topology.multicast(0, repeated, 64, 0).error(), ExchangeError::receiver_set());
}

// ---- Row operations -----------------------------------------------------------

TEST(SetSenderControl, ReplacesTheControlOfEveryMessageSend) {
  const auto pair = pic_pair_send_words(4, 0, 3, pic_control_word(0, 0), xpic_control_word(5, 0));
  // Control 0 marks a send that only receives. It must stay 0, or the row would start to transmit
  // in those cycles.
  const auto quiet = pic_pair_send_words(4, 0, 0, pic_control_word(0, 0), xpic_control_word(5, 0));
  InstructionRow row{kSync,
                     delay_word(3),
                     explicit_send_word(64, 9, 3),
                     offset_send_word(20, 3),
                     pair.first,
                     pair.second,
                     quiet.first,
                     quiet.second,
                     kRet};
  ASSERT_TRUE(set_sender_control(row, 6).has_value());
  // The control is the low three bits of a send's first word, so the rest of `pair.first`
  // survives. The second word belongs to the same send and has no control of its own.
  EXPECT_EQ(row, (InstructionRow{kSync, delay_word(3), explicit_send_word(64, 9, 6),
                                 offset_send_word(20, 6), (pair.first & ~7u) | 6, pair.second,
                                 quiet.first, quiet.second, kRet}));
}

TEST(SetSenderControl, RefusesBadControlsAndRowsWithoutPayload) {
  const InstructionRow sends{kSync, explicit_send_word(4, 0, 1), kRet};
  // 0 would turn the sends into receive-only ones and 8 does not fit in three bits, which leaves 1
  // to 7.
  for (uint8_t control : {uint8_t{0}, uint8_t{8}}) {
    InstructionRow row = sends;
    const auto result = set_sender_control(row, control);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_schedule("send control"));
    EXPECT_EQ(row, sends);
  }
  // A Delay is not a send, so this row has no control to replace, and that is an error and not a
  // silent success.
  InstructionRow empty{kSync, delay_word(4), kRet};
  const auto result = set_sender_control(empty, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_schedule("sender payload"));
}

TEST(PatchSenderAddress, WritesTheOperandInItsUnits) {
  InstructionRow row{kSync, delay_word(3), explicit_send_word(64, 0, 1), offset_send_word(20, 1),
                     kRet};
  // An unpaired send counts its address in units of 4 bytes: 0xFFFFC / 4 = 0x3FFFF, the largest
  // 18-bit value. The offset send carries no address and stays as it is.
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
  EXPECT_EQ(row[2], explicit_send_word(64, 0x3FFFF, 1));
  EXPECT_EQ(row[3], offset_send_word(20, 1));

  InstructionRow paired{kSync, explicit_send_word(64, 0, 5), kRet};
  // Control 5 makes this a paired send, whose unit is 8 bytes: 0x100000 / 8 = 0x20000. The same
  // address is too large for an unpaired send.
  ASSERT_TRUE(patch_sender_address(paired, 0x100000).has_value());
  EXPECT_EQ(paired[1], explicit_send_word(64, 0x20000, 5));
}

TEST(PatchSenderAddress, RefusesUnencodableAddresses) {
  struct Case {
    InstructionRow row;
    uint32_t address;
  };
  // 6 is not a multiple of 4, and 0x100000 / 4 = 0x40000 needs 19 bits. For paired sends 0x104 is
  // a multiple of 4 but not of 8, and 0x200000 / 8 is again 0x40000. The last row has only an
  // offset send, so there is nowhere to write the address.
  const Case cases[] = {
      {{kSync, explicit_send_word(8, 0, 1), kRet}, 6},
      {{kSync, explicit_send_word(8, 0, 1), kRet}, 0x100000},
      {{kSync, explicit_send_word(8, 0, 5), kRet}, 0x104},
      {{kSync, explicit_send_word(8, 0, 5), kRet}, 0x200000},
      {{kSync, offset_send_word(8, 1), kRet}, 0x40},
  };
  for (const Case& c : cases) {
    InstructionRow row = c.row;
    const auto result = patch_sender_address(row, c.address);
    ASSERT_FALSE(result.has_value()) << c.address;
    EXPECT_EQ(result.error(), ExchangeError::address(c.address));
    EXPECT_EQ(row, c.row);
  }
  EXPECT_EQ(ExchangeError::address(0x100000).to_string(), "tile address 0x100000 is not encodable");
}

TEST(PatchDestinationAddress, WritesTheFirstReceivePointer) {
  const auto pointer_pair =
      pic_pair_send_words(8, 0, 0, pic_control_word(0x2345, 0), xpic_control_word(77, 0));
  const auto patched_pair =
      pic_pair_send_words(8, 0, 0, pic_control_word(0x3FFFF, 0), xpic_control_word(77, 0));
  const auto format_pair =
      pic_pair_send_words(8, 0, 0, pic_control_word(0x40001, 0), xpic_control_word(0x640, 0));
  struct Case {
    const char* name;
    InstructionRow row;
    InstructionRow expected;
  };
  // Format controls such as 0x40001 and 0x40002 use the same instruction as pointers and have to
  // be skipped. Only the first pointer is written, even inside a pair's second word, so the later
  // 0x1234 in the second case stays.
  const Case cases[] = {
      {"pic control",
       {kSync, pic_control_word(0x40002, 5), pic_control_word(0x1234, 5), kRet},
       {kSync, pic_control_word(0x40002, 5), pic_control_word(0x3FFFF, 5), kRet}},
      {"picpair second word",
       {kSync, pointer_pair.first, pointer_pair.second, pic_control_word(0x1234, 5), kRet},
       {kSync, patched_pair.first, patched_pair.second, pic_control_word(0x1234, 5), kRet}},
      {"after a paired format",
       {kSync, format_pair.first, format_pair.second, pic_control_word(0, 9), kRet},
       {kSync, format_pair.first, format_pair.second, pic_control_word(0x3FFFF, 9), kRet}},
  };
  for (const Case& c : cases) {
    InstructionRow row = c.row;
    ASSERT_TRUE(patch_destination_address(row, 0xFFFFC).has_value()) << c.name;
    EXPECT_EQ(row, c.expected) << c.name;
  }
}

TEST(PatchDestinationAddress, RefusesRowsAndAddressesItCannotPatch) {
  const auto pair =
      pic_pair_send_words(8, 0, 0, pic_control_word(0x2345, 0), xpic_control_word(77, 0));
  const InstructionRow pointer{kSync, pic_control_word(0, 5), kRet};
  // The first word of the pair sits in the last slot, so its second word would lie past the end of
  // the row. The scan has to stop with an error and not read on.
  InstructionRow truncated{};
  truncated.back() = pair.first;
  struct Case {
    InstructionRow row;
    uint32_t address;
    ExchangeError error;
  };
  // The third row holds a format control and a send but no pointer, which is reported as an
  // address error like the two bad addresses.
  const Case cases[] = {
      {pointer, 6, ExchangeError::address(6)},
      {pointer, 0x100000, ExchangeError::address(0x100000)},
      {{kSync, pic_control_word(0x40000, 5), explicit_send_word(4, 0, 1), kRet},
       0x40,
       ExchangeError::address(0x40)},
  };
  for (const Case& c : cases) {
    InstructionRow row = c.row;
    EXPECT_EQ(patch_destination_address(row, c.address).error(), c.error) << c.address;
    EXPECT_EQ(row, c.row);
  }
  InstructionRow row = truncated;
  EXPECT_TRUE(
      patch_destination_address(row, 0x40).error().is_schedule("truncated SENDPICP payload"));
  EXPECT_EQ(row, truncated);
}

TEST(FinalizePointReceiver, WritesTheSenderIntoTheSourceControl) {
  const auto exchange = c600_topology(4).point_to_point(0, 1, 10);
  ASSERT_TRUE(exchange.has_value());
  const auto row = finalize_point_receiver(exchange->receiver, 8191);
  ASSERT_TRUE(row.has_value());
  // 8191 is the largest sender the source control can name; the next test shows 8192 refused.
  EXPECT_EQ((*row)[1], xpic_control_word(8191, 112));
  // The receiver supplies eight words, so the ninth slot of the finished row must be zero.
  EXPECT_EQ((*row)[8], 0u);
  EXPECT_TRUE(std::equal(exchange->receiver.words.begin() + 2, exchange->receiver.words.end(),
                         row->begin() + 2));
}

TEST(FinalizePointReceiver, RefusesBadPatchIndexOrSender) {
  // Index 8 is one past the eight words of the receiver. A bad index and a bad sender share one
  // error.
  PointReceiverRow receiver{8, {kSync, xpic_control_word(0, 112), kRet}};
  EXPECT_TRUE(
      finalize_point_receiver(receiver, 1).error().is_schedule("point receiver patch index"));
  receiver.patch_index = 1;
  EXPECT_TRUE(
      finalize_point_receiver(receiver, 8192).error().is_schedule("point receiver patch index"));
}

// A send's source address occupies bits 3 to 20 of its first word, and a pointer the low 18 bits
// of a pair's second word. Those fields go to zero, while format values, teardowns and the XPIC
// source 77 stay. The list ends on the first word of a pair, which must be cleared without reading
// past the end.
TEST(NormalizedExchangeAddressWords, ClearsEveryAddress) {
  const auto pointer_pair =
      pic_pair_send_words(8, 0x1234, 1, pic_control_word(0x2345, 0), xpic_control_word(77, 0));
  const auto format_pair =
      pic_pair_send_words(8, 0x1234, 0, pic_control_word(0x40001, 0), xpic_control_word(0x640, 0));
  const std::vector<uint32_t> words{
      explicit_send_word(10, 0x1234, 1),
      pointer_pair.first,
      pointer_pair.second,
      format_pair.first,
      format_pair.second,
      pic_control_word(0x1234, 5),
      pic_control_word(0x40002, 5),
      0x70100000u | 1u << 19 | 0x2345u,  // Pic send carrying a pointer
      0x70100000u | 0x640u,              // Pic send carrying a teardown
      xpic_control_word(77, 3),
      pointer_pair.first,  // last word: no second word to clear
  };
  const std::vector<uint32_t> expected{
      explicit_send_word(10, 0, 1),
      pointer_pair.first & ~(0x3FFFFu << 3),
      pointer_pair.second & ~0x3FFFFu,
      format_pair.first,  // control 0: a receive-only send, no source address
      format_pair.second,
      pic_control_word(0, 5),
      pic_control_word(0x40002, 5),
      0x70100000u | 1u << 19,
      0x70100000u | 0x640u,
      xpic_control_word(77, 3),
      pointer_pair.first & ~(0x3FFFFu << 3),
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
}

TEST(NormalizedExchangeAddressWords, SecondWordOfAPicPairIsNeverReadAsAnInstruction) {
  // The second word looks like an Explicit send, but it belongs to the PicPair send.
  const auto format_pair = pic_pair_send_words(8, 0, 0, pic_control_word(0x40001, 0),
                                               explicit_send_word(64, 3, 1) >> 18);
  // Guards the premise: if the second word no longer looked like an Explicit send, the test would
  // pass without testing anything.
  ASSERT_EQ(classify(format_pair.second), InstructionClass::ExplicitSend);
  const std::vector<uint32_t> words{format_pair.first, format_pair.second};
  // The pair has control 0 and carries a format, so it holds no address and both words come back
  // unchanged. A scan that advanced one word at a time would treat the second as a send and clear
  // its address bits.
  EXPECT_EQ(normalized_exchange_address_words(words), words);
}

}  // namespace
}  // namespace vexa
