#pragma once
// The cycles a transfer occupies, relative to the offset it is placed at. A
// transfer's rows depend only on the transfer and the phase's receive
// configuration, never on the order, so these cycles are the same in every
// schedule of the phase: only the offset moves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scheduling/materialized_schedule.h"
#include "scheduling/pending_transfer.h"
#include "snapshot/lowering_error.h"

namespace vexa {

/// One destination's receive of a transfer, relative to the offset.
struct ReceiverTiming {
  uint16_t tile = 0;
  /// The pointer control: the receive stream and the memory write start.
  uint32_t pointer = 0;
  /// pointer + item count: the receive stream is free again.
  uint32_t ready = 0;
  /// The receive window's end: the memory write and the tile's program last this long.
  uint32_t end = 0;
  bool operator==(const ReceiverTiming&) const = default;
};

/// A transfer's cycles relative to its offset.
struct TransferTiming {
  /// The sender payload [send_start, send_end) occupies the send channel.
  uint32_t send_start = 0;
  uint32_t send_end = 0;
  /// The sender row's Return: the memory read and the sender's program last this long.
  uint32_t send_horizon = 0;
  /// In destination order.
  std::vector<ReceiverTiming> receivers;
  /// max(send_end, every ready): a dependent transfer's offset is at least offset + finish.
  uint32_t finish = 0;
  /// max(send_horizon, every end): the phase horizon is at least offset + horizon.
  uint32_t horizon = 0;
  bool operator==(const TransferTiming&) const = default;
};

/// Every transfer's timing, read back from any complete schedule of the phase:
/// the sender row placed on the source tile gives the cycles before and after
/// the payload, its activities the rest. Fails with an invariant error when
/// the schedule does not hold a transfer as expected.
LoweringResult<std::vector<TransferTiming>> transfer_timings(
    const MaterializedSchedule& schedule, std::span<const PendingTransfer> transfers);

}  // namespace vexa
