/*
 * Routes a phase's transfers once and packs their rows into one array, with an index entry per
 * transfer. `build` picks each route, routes it and appends the sender row followed by the
 * receiver rows; `find` turns an entry back into a view of them. A transfer that fails to route,
 * or a phase over the size bound, shows up only as an empty result from `find`.
 */
#include "scheduling/transfer_row_table.h"

#include <limits>

namespace vexa {

uint32_t transfer_items(const PendingTransfer& transfer) {
  return transfer.width == ExchangeItemWidth::Paired64 ? transfer.words / 2 : transfer.words;
}

TransferRoute transfer_route(const PendingTransfer& transfer, const ReceiveConfiguration& receive) {
  // The width decides first, so a paired transfer with a lone destination is still routed as
  // paired.
  if (transfer.width == ExchangeItemWidth::Paired64) return TransferRoute::Paired;
  if (transfer.destinations.size() != 1) return TransferRoute::Multicast;
  const PendingDestination& only = transfer.destinations.front();
  // Both tests must hold: a lone destination whose tile has two incoming transfers, or another
  // base address, goes out as a multicast.
  if (receive.incoming_counts[only.tile] == 1 && receive.incoming_bases[only.tile] == only.address)
    return TransferRoute::PointToPoint;
  return TransferRoute::Multicast;
}

ExchangeResult<RoutedTransferRows> route_transfer(const Topology& topology, TransferRoute route,
                                                  const PendingTransfer& transfer,
                                                  std::span<const uint16_t> receivers,
                                                  std::span<const uint32_t> destination_addresses) {
  // Only the first source address is used, and there must be one; `build` skips transfers without
  // any before coming here.
  return build_transfer_rows(topology, route,
                             {.sender = transfer.source,
                              .source_address = transfer.source_addresses.front(),
                              .receivers = receivers,
                              .destination_addresses = destination_addresses,
                              .items = transfer_items(transfer)});
}

TransferRowTable TransferRowTable::build(const Topology& topology,
                                         std::span<const PendingTransfer> transfers,
                                         const ReceiveConfiguration& receive) {
  size_t rows = 0;
  // One sender row plus one per destination, so a transfer to three tiles counts four. Transfers
  // left out later are counted too.
  for (const PendingTransfer& t : transfers) rows += 1 + t.destinations.size();
  const size_t bytes = rows * sizeof(InstructionRow) + transfers.size() * sizeof(Entry);
  // The row limit keeps positions within an entry's 32 bits and below the `kNotHeld` mark. The
  // table returned here has no entries, so `find` yields none for every index.
  if (bytes > kTransferRowTableMaxBytes || rows > std::numeric_limits<uint32_t>::max()) return {};

  TransferRowTable table;
  table.rows_.reserve(rows);
  table.entries_.resize(transfers.size());
  std::vector<uint16_t> receivers;
  std::vector<uint32_t> destination_addresses;
  for (size_t index = 0; index < transfers.size(); ++index) {
    const PendingTransfer& transfer = transfers[index];
    // Left to the placement, which meets whatever it would fail on first.
    if (transfer.destinations.empty() || transfer.source_addresses.empty()) continue;
    receivers.clear();
    destination_addresses.clear();
    for (const PendingDestination& d : transfer.destinations) {
      receivers.push_back(d.tile);
      destination_addresses.push_back(d.address);
    }
    const ExchangeResult<RoutedTransferRows> routed = route_transfer(
        topology, transfer_route(transfer, receive), transfer, receivers, destination_addresses);
    // The error is dropped, and the entry keeps its default `kNotHeld`.
    if (!routed) continue;
    Entry& entry = table.entries_[index];
    // Taken before the rows are appended: a first transfer with two receivers fills rows 0 to 2,
    // and the next one starts at 3.
    entry.first = static_cast<uint32_t>(table.rows_.size());
    entry.receivers = static_cast<uint32_t>(routed->rows.receiver_rows.size());
    entry.partner = routed->partner;
    table.rows_.push_back(routed->rows.sender_row);
    table.rows_.insert(table.rows_.end(), routed->rows.receiver_rows.begin(),
                       routed->rows.receiver_rows.end());
  }
  return table;
}

std::optional<TableRows> TransferRowTable::find(size_t index) const {
  if (index >= entries_.size()) return std::nullopt;
  const Entry& entry = entries_[index];
  if (entry.first == kNotHeld) return std::nullopt;
  // The receiver span points into `rows_`, so it must not outlive the table.
  return TableRows{{rows_[entry.first], {rows_.data() + entry.first + 1, entry.receivers}},
                   entry.partner};
}

}  // namespace vexa
