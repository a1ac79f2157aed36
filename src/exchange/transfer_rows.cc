/*
 * Turns the end points of one transfer into the instruction rows its tiles run. The route picks
 * the topology call that builds the rows; the source address is then patched into the sender row
 * and, except for point to point, destination addresses into receiver rows matched by position.
 * The first step that fails ends the build, and its error is returned instead of rows.
 */
#include "exchange/transfer_rows.h"

#include <algorithm>
#include <utility>

#include "exchange/row_operations.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

// The routed rows before any address is written in.
[[nodiscard]] ExchangeResult<RoutedTransferRows> route_rows(const Topology& topology,
                                                            TransferRoute route,
                                                            const TransferEndpoints& endpoints) {
  const uint16_t sender = endpoints.sender;
  switch (route) {
    case TransferRoute::Paired: {
      // Looked up first, so a sender without a pair partner fails before any row is built.
      VEXA_TRY(const uint16_t partner, topology.paired_logical(sender));
      VEXA_TRY(MulticastExchange exchange,
               topology.paired_multicast(sender, endpoints.receivers, endpoints.items));
      return RoutedTransferRows{{exchange.sender_row, std::move(exchange.receiver_rows)}, partner};
    }
    case TransferRoute::PointToPoint: {
      if (endpoints.receivers.size() != 1) return schedule_error("point-to-point receiver count");
      VEXA_TRY(const PointToPointExchange exchange,
               topology.point_to_point(sender, endpoints.receivers.front(), endpoints.items));
      // The subscript below does no bounds check, so an out-of-range sender must leave here as a
      // tile error.
      if (sender >= topology.physical_tiles().size())
        return std::unexpected(ExchangeError::tile(sender));
      // Takes the sender's physical id, not its logical number; until this step the receiver row
      // still selects tile 0.
      VEXA_TRY(const InstructionRow receiver,
               finalize_point_receiver(exchange.receiver, topology.physical_tiles()[sender]));
      return RoutedTransferRows{{exchange.sender_row, {receiver}}, std::nullopt};
    }
    case TransferRoute::Multicast: {
      VEXA_TRY(MulticastExchange exchange,
               topology.multicast(sender, endpoints.receivers, endpoints.items, 0));
      return RoutedTransferRows{{exchange.sender_row, std::move(exchange.receiver_rows)},
                                std::nullopt};
    }
  }
  // Reached only when `route` holds a value outside the enumerators, since each case above
  // returns.
  fatal_internal("transfer route");
}

}  // namespace

ExchangeResult<RoutedTransferRows> build_transfer_rows(const Topology& topology,
                                                       TransferRoute route,
                                                       const TransferEndpoints& endpoints) {
  ExchangeResult<RoutedTransferRows> routed = route_rows(topology, route, endpoints);
  if (!routed) return routed;
  TransferRows& rows = routed->rows;
  VEXA_TRY_VOID(patch_sender_address(rows.sender_row, endpoints.source_address));
  // A point-to-point receiver's pointer comes from its receive configuration.
  if (route == TransferRoute::PointToPoint) return routed;
  // The shorter list bounds the loop, which keeps both subscripts in range.
  const size_t patched_rows =
      std::min(endpoints.destination_addresses.size(), rows.receiver_rows.size());
  for (size_t i = 0; i < patched_rows; ++i) {
    VEXA_TRY_VOID(
        patch_destination_address(rows.receiver_rows[i], endpoints.destination_addresses[i]));
  }
  return routed;
}

}  // namespace vexa
