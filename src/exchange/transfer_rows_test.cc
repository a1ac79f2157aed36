/*
 * Checks the transfer row builder against rows put together by hand from the same topology and
 * patch calls. Each expected value is routed directly, patched one address at a time and compared
 * as a whole, so the tests pin how the steps are combined and not the bits of an instruction. A
 * last test covers addresses that the patching refuses.
 */
#include "exchange/transfer_rows.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/row_operations.h"

namespace vexa {
namespace {

// Builds a topology from the first `tiles` entries of the C600 tile list. A count above the list's
// length would make resize pad it with zeros.
Topology c600_prefix(size_t tiles) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  ExchangeResult<Topology> topology = Topology::create(std::move(physical));
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

// The routed rows with the addresses written into them one by one.
TransferRows patched(InstructionRow sender_row, ReceiverRows receiver_rows, uint32_t source,
                     const std::vector<uint32_t>& destinations) {
  // Both row arguments are taken by value, so patching here leaves the caller's exchange result
  // unchanged.
  EXPECT_TRUE(patch_sender_address(sender_row, source).has_value());
  for (size_t i = 0; i < destinations.size(); ++i)
    EXPECT_TRUE(patch_destination_address(receiver_rows[i], destinations[i]).has_value());
  return {sender_row, std::move(receiver_rows)};
}

// Runs the multicast and paired routes with the same end points. They differ in the item count, 8
// against 64, and in the partner, which only the paired route reports.
TEST(BuildTransferRows, RoutesThenWritesTheAddresses) {
  const Topology topology = c600_prefix(8);
  const std::vector<uint16_t> pair{4, 5};
  const std::vector<uint32_t> addresses{0x2000, 0x3000};

  // The expected rows need the same sender, receivers, item count and final 0 as the builder
  // passes, or the comparison below would fail.
  const ExchangeResult<MulticastExchange> multicast = topology.multicast(0, pair, 8, 0);
  const ExchangeResult<RoutedTransferRows> routed =
      build_transfer_rows(topology, TransferRoute::Multicast,
                          {.sender = 0,
                           .source_address = 0x100,
                           .receivers = pair,
                           .destination_addresses = addresses,
                           .items = 8});
  ASSERT_TRUE(routed.has_value()) << routed.error().to_string();
  EXPECT_EQ(routed->rows,
            patched(multicast->sender_row, multicast->receiver_rows, 0x100, addresses));
  EXPECT_EQ(routed->partner, std::nullopt);

  const ExchangeResult<MulticastExchange> paired = topology.paired_multicast(0, pair, 64);
  const ExchangeResult<RoutedTransferRows> paired_rows =
      build_transfer_rows(topology, TransferRoute::Paired,
                          {.sender = 0,
                           .source_address = 0x100,
                           .receivers = pair,
                           .destination_addresses = addresses,
                           .items = 64});
  ASSERT_TRUE(paired_rows.has_value()) << paired_rows.error().to_string();
  EXPECT_EQ(paired_rows->rows,
            patched(paired->sender_row, paired->receiver_rows, 0x100, addresses));
  EXPECT_EQ(paired_rows->partner, topology.paired_logical(0).value());
}

// The builder is given destination 0x2000, yet the expected receiver row is the finalized one with
// no address patched in.
TEST(BuildTransferRows, PointToPointNamesTheSenderAndLeavesThePointerAlone) {
  const Topology topology = c600_prefix(4);
  const std::vector<uint16_t> receiver{2};
  const std::vector<uint32_t> address{0x2000};
  const ExchangeResult<PointToPointExchange> exchange = topology.point_to_point(1, 2, 10);
  // Index 1 is the logical sender, so the row is finalized with the physical tile of the sender
  // and not of receiver 2.
  const ExchangeResult<InstructionRow> receiver_row =
      finalize_point_receiver(exchange->receiver, topology.physical_tiles()[1]);
  const ExchangeResult<RoutedTransferRows> routed =
      build_transfer_rows(topology, TransferRoute::PointToPoint,
                          {.sender = 1,
                           .source_address = 0x40,
                           .receivers = receiver,
                           .destination_addresses = address,
                           .items = 10});
  ASSERT_TRUE(routed.has_value()) << routed.error().to_string();
  // The empty destination list makes the helper's loop run zero times, leaving only the source
  // address 0x40 to be written.
  EXPECT_EQ(routed->rows, patched(exchange->sender_row, {*receiver_row}, 0x40, {}));
  EXPECT_EQ(routed->partner, std::nullopt);
}

// Each case holds one bad address, at the source, the last destination or the first, and the error
// must carry exactly that address.
TEST(BuildTransferRows, RefusesAddressesThatCannotBeEncoded) {
  const Topology topology = c600_prefix(4);
  const std::vector<uint16_t> receivers{2, 3};
  struct Case {
    uint32_t source;
    std::vector<uint32_t> destinations;
    uint32_t refused;
  };
  // 0x102 and 0x2002 both leave 2 when divided by 4, while 0x100000 is a multiple of 4 and equals
  // 2 to the power 20. In the second case 0x2000 is patched before the refusal, so a late failure
  // must still discard the whole result.
  const Case cases[] = {
      {0x102, {0x2000, 0x3000}, 0x102},
      {0x100, {0x2000, 0x100000}, 0x100000},
      {0x100, {0x2002, 0x3000}, 0x2002},
  };
  for (const Case& c : cases) {
    const ExchangeResult<RoutedTransferRows> routed =
        build_transfer_rows(topology, TransferRoute::Multicast,
                            {.sender = 0,
                             .source_address = c.source,
                             .receivers = receivers,
                             .destination_addresses = c.destinations,
                             .items = 8});
    ASSERT_FALSE(routed.has_value()) << c.refused;
    EXPECT_EQ(routed.error(), ExchangeError::address(c.refused));
  }
}

}  // namespace
}  // namespace vexa
