#pragma once
// The cycles each placement leaves for its activities, kept per transfer
// until the activities are wanted: a schedule that loses to another never
// needs them, and the log is a third of their size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exchange/phase_program_builder.h"
#include "result/exchange_activity.h"
#include "scheduling/pending_transfer.h"

namespace vexa {

/// The committed cycles of every placed transfer of a phase, by transfer.
class ActivityLog {
 public:
  /// Room for every transfer of `transfers` and each of its destinations.
  explicit ActivityLog(std::span<const PendingTransfer> transfers);

  /// Records transfer `index` as committed with `timing`: its send and
  /// memory interval, and a receive for each of the first `receives`
  /// destinations (at most the transfer's destinations).
  void record(size_t index, const PhaseTransferTiming& timing, size_t receives);

  /// Every tile's activities, each tile's in placement `order`: for every
  /// transfer a Send on its source, a PartnerBusy on its partner, then a
  /// Receive on each recorded destination. `transfers` are the ones the log
  /// was made for; every transfer in `order` is recorded.
  [[nodiscard]] std::vector<std::vector<ExchangeActivity>> activities(
      uint16_t tile_count, std::span<const PendingTransfer> transfers,
      std::span<const size_t> order) const;

 private:
  struct SendCycles {
    uint32_t start = 0;
    uint32_t bus_end = 0;
    uint32_t memory_end = 0;
    uint32_t receives = 0;
  };
  struct ReceiveCycles {
    uint32_t pointer = 0;
    uint32_t payload_ready = 0;
    uint32_t end = 0;
  };

  std::vector<SendCycles> sends_;        // by transfer
  std::vector<size_t> receive_begin_;    // by transfer, one more at the end
  std::vector<ReceiveCycles> receives_;  // transfer t's: from receive_begin_[t]
};

}  // namespace vexa
