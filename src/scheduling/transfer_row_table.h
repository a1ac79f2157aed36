#pragma once
// The routed rows of every transfer of one phase. A phase is materialized
// several times (the deferred run, the alignment retry, each candidate of the
// improvement search), and a transfer's rows are the same in every run, so
// they are routed once and read by all of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "exchange/transfer_rows.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/receive_configuration.h"

namespace vexa {

/// The largest table built, in bytes of rows. The table lives beside every
/// schedule of the phase; the phases above this (hundreds of thousands of
/// receives) have no memory to spare for it and route each placement's rows.
inline constexpr size_t kTransferRowTableMaxBytes = size_t{8} << 20;

/// The receivers' item count of `transfer`: a paired item is two words.
[[nodiscard]] uint32_t transfer_items(const PendingTransfer& transfer);

/// How `transfer` is routed in a phase whose tiles receive as `receive` says:
/// paired for 64-bit items, point to point for a lone destination whose
/// receive configuration already points at it.
[[nodiscard]] TransferRoute transfer_route(const PendingTransfer& transfer,
                                           const ReceiveConfiguration& receive);

/// `transfer`'s rows routed as `route`; `receivers` and
/// `destination_addresses` are its destinations' tiles and addresses.
[[nodiscard]] ExchangeResult<RoutedTransferRows> route_transfer(
    const Topology& topology, TransferRoute route, const PendingTransfer& transfer,
    std::span<const uint16_t> receivers, std::span<const uint32_t> destination_addresses);

/// One transfer's rows as the table holds them.
struct TableRows {
  /// The rows.
  TransferRowsView rows;
  /// The sender's pair partner, which a paired send also keeps busy.
  std::optional<uint16_t> partner;
};

/// Every routable transfer's rows of one phase, read-only once built (so the
/// runs of a phase on two threads share it).
class TransferRowTable {
 public:
  /// A table holding no transfer.
  TransferRowTable() = default;

  /// The rows of every transfer of `transfers` that routes without an error,
  /// or no transfer's when they would take more than
  /// `kTransferRowTableMaxBytes`. A transfer left out is routed by the
  /// placement that needs it, which then reports its error.
  [[nodiscard]] static TransferRowTable build(const Topology& topology,
                                              std::span<const PendingTransfer> transfers,
                                              const ReceiveConfiguration& receive);

  /// The rows of transfer `index`, or none when the table does not hold it.
  [[nodiscard]] std::optional<TableRows> find(size_t index) const;

 private:
  /// Where one transfer's rows are in `rows_`.
  struct Entry {
    /// Its sender row; its receiver rows follow. `kNotHeld` for a transfer
    /// left out.
    uint32_t first = kNotHeld;
    /// Its receiver rows.
    uint32_t receivers = 0;
    /// Its sender's pair partner.
    std::optional<uint16_t> partner;
  };
  static constexpr uint32_t kNotHeld = UINT32_MAX;

  /// Per transfer held: its sender row, then its receiver rows.
  std::vector<InstructionRow> rows_;
  /// Per transfer of the phase.
  std::vector<Entry> entries_;
};

}  // namespace vexa
