#pragma once
// The instruction rows of one transfer: routed through the topology, then
// patched with the transfer's source and destination addresses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"

namespace vexa {

/// The rows of one transfer as a placement reads them, wherever they are held.
struct TransferRowsView {
  /// The row the sender executes.
  InstructionRow sender_row{};
  /// One row per receiver, in receiver order; must outlive the view.
  std::span<const InstructionRow> receiver_rows;
};

/// The rows of one transfer: the sender's row and one row per receiver, paired
/// with the receiver list by position.
struct TransferRows {
  /// The row the sender executes.
  InstructionRow sender_row{};
  /// One row per receiver, in receiver order.
  ReceiverRows receiver_rows;
  bool operator==(const TransferRows&) const = default;

  /// These rows as a view, valid while they are neither changed nor moved.
  [[nodiscard]] TransferRowsView view() const {
    return {sender_row, {receiver_rows.data(), receiver_rows.size()}};
  }
};

/// How a transfer's rows are routed.
enum class TransferRoute : uint8_t {
  /// One receiver, whose receive pointer its receive configuration already
  /// holds: the receiver row names the sender and carries no address.
  PointToPoint,
  /// 32-bit items to any receivers; each receiver row gets its address.
  Multicast,
  /// 64-bit items sent through the sender and its pair partner.
  Paired,
};

/// The end points of one transfer.
struct TransferEndpoints {
  /// The sending logical tile.
  uint16_t sender = 0;
  /// The byte address the sender reads from.
  uint32_t source_address = 0;
  /// The receiving logical tiles.
  std::span<const uint16_t> receivers;
  /// Per receiver, the byte address the data lands at.
  std::span<const uint32_t> destination_addresses;
  /// The receivers' item count.
  uint32_t items = 0;
};

/// A transfer's rows with every address written in.
struct RoutedTransferRows {
  /// The rows.
  TransferRows rows;
  /// The sender's pair partner, which a paired send also keeps busy.
  std::optional<uint16_t> partner;
};

/// The rows of a transfer routed as `route`, with the source address and (but
/// for point to point) the destination addresses written in.
[[nodiscard]] ExchangeResult<RoutedTransferRows> build_transfer_rows(
    const Topology& topology, TransferRoute route, const TransferEndpoints& endpoints);

}  // namespace vexa
