#pragma once
// Ranks of a greedy run's transfers under the part of their priority that
// never changes while the run lasts, so that a heap record carries one small
// rank in place of the fields it stands for: the heap of a large phase
// outgrows the caches, and its sifts are what the run waits on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "scheduling/ready_transfer.h"

namespace vexa {

/// The rank of every transfer under an order of their records (rank 0 the
/// highest) and the transfer of every rank.
class PriorityRanks {
 public:
  /// Ranks `records`, one per transfer with `records[t].transfer == t`, by
  /// `less` (true when its first record ranks below its second), which must
  /// be a total order. `fits(records.size())` must hold.
  template <typename Less>
  PriorityRanks(std::vector<ReadyTransfer> records, const Less& less) {
    std::sort(records.begin(), records.end(),
              [&](const ReadyTransfer& a, const ReadyTransfer& b) { return less(b, a); });
    rank_.resize(records.size());
    by_rank_.reserve(records.size());
    for (const ReadyTransfer& r : records) {
      rank_[r.transfer] = static_cast<uint32_t>(by_rank_.size());
      by_rank_.push_back(r.transfer);
    }
  }

  /// True when the ranks of `transfers` transfers fit 32 bits with the
  /// largest value left free.
  [[nodiscard]] static bool fits(size_t transfers) {
    return transfers <= std::numeric_limits<uint32_t>::max();
  }

  /// The rank of `transfer`.
  [[nodiscard]] uint32_t rank(size_t transfer) const { return rank_[transfer]; }
  /// The transfer of `rank`.
  [[nodiscard]] size_t transfer(uint32_t rank) const { return by_rank_[rank]; }

 private:
  std::vector<uint32_t> rank_;   // by transfer
  std::vector<size_t> by_rank_;  // transfer of each rank
};

/// A ready transfer's heap record when its pressure changes while it waits:
/// the two fields a refresh updates and the `FixedPriorityLess` rank of the
/// rest (16 bytes; the whole `ReadyTransfer` takes 48).
struct RankedReady {
  /// Sum of the remaining work of the transfer's tiles.
  uint64_t pressure = 0;
  /// Estimated earliest start cycle.
  uint32_t ready = 0;
  /// Rank under `FixedPriorityLess`, 0 the highest.
  uint32_t rank = 0;
};

/// `ReadyLess` on ranked records: the later ready cycle ranks lower, then the
/// smaller pressure, then the larger rank.
struct RankedReadyLess {
  [[nodiscard]] bool operator()(const RankedReady& a, const RankedReady& b) const {
    if (a.ready != b.ready) return a.ready > b.ready;
    if (a.pressure != b.pressure) return a.pressure < b.pressure;
    return a.rank > b.rank;
  }
};

}  // namespace vexa
