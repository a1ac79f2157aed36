#pragma once
// A fast stand-in for placing a phase's transfers: each transfer holds fixed
// cycles relative to its offset (its sender payload on the source's send
// channel, each receive on its destination's receive stream, its memory
// accesses), so a schedule is a set of offsets. Placing an order here takes
// microseconds per transfer instead of the phase program builder's encoding
// work; it leaves out the few cycles the builder skips for encoding reasons,
// so its horizons are close to the real ones but only the builder's count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "explore/transfer_timing.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"

namespace vexa {

/// No transfer.
inline constexpr uint32_t kNoTransfer = 0xFFFFFFFFu;

/// How a transfer's interval on a channel may be placed among the intervals
/// already placed there.
enum class ChannelFit : uint8_t {
  /// As the phase program builder places: receives after the tile's last
  /// receive, sends into any gap of the send channel.
  AsBuilder,
  /// Into any gap of every channel: a bound on what orders can reach, but the
  /// receive streams may then order transfers in ways no one order does.
  AnyGap,
  /// Into any gap where the transfer keeps a place in one sequence of all
  /// the transfers placed so far that orders every channel, every pair of
  /// conflicting memory accesses and every dependency as their cycles do:
  /// the builder places that sequence (`sequence`) no later than here.
  Sequenced,
};

/// The kind of a surrogate resource.
enum class SurrogateResourceKind : uint8_t { Send, Receive, Memory };

/// One interval of a transfer on a channel, relative to its offset.
struct SurrogateUse {
  uint32_t resource = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

/// One memory access of a transfer, relative to its offset: no access of the
/// other role to the same element of the tile may overlap it.
struct SurrogateAccess {
  uint32_t element = 0;
  /// True for a receive's write, false for a send's read.
  bool write = false;
  uint32_t start = 0;
  uint32_t end = 0;
};

/// A dependency edge: the dependent's offset is at least the other's plus `lag`.
struct SurrogateEdge {
  uint32_t other = 0;
  int64_t lag = 0;
};

/// The phase as the surrogate places it.
struct SurrogateModel {
  /// Per transfer, the ranges of its uses and accesses in `uses` and `accesses`.
  std::vector<uint32_t> use_begin;
  std::vector<uint32_t> access_begin;
  std::vector<SurrogateUse> uses;
  std::vector<SurrogateAccess> accesses;
  /// Per transfer, its source tile.
  std::vector<uint16_t> source;
  /// Per transfer: the phase horizon is at least `o + horizon`.
  std::vector<uint32_t> horizon;
  /// Per transfer, the edges from the transfers it depends on and to those
  /// that depend on it.
  std::vector<std::vector<SurrogateEdge>> predecessors;
  std::vector<std::vector<SurrogateEdge>> successors;
  /// Per resource, its kind and tile; channels first (send then receive, per tile).
  std::vector<SurrogateResourceKind> resource_kind;
  std::vector<uint16_t> resource_tile;
  /// Per memory element, its tile.
  std::vector<uint16_t> element_tile;
  /// Per resource, the total cycles of its uses.
  std::vector<uint64_t> resource_load;

  /// The uses of transfer `t`.
  [[nodiscard]] std::span<const SurrogateUse> uses_of(size_t t) const {
    return std::span(uses).subspan(use_begin[t], use_begin[t + 1] - use_begin[t]);
  }
  /// The memory accesses of transfer `t`.
  [[nodiscard]] std::span<const SurrogateAccess> accesses_of(size_t t) const {
    return std::span(accesses).subspan(access_begin[t], access_begin[t + 1] - access_begin[t]);
  }
  [[nodiscard]] size_t transfer_count() const { return horizon.size(); }
};

/// The model of a phase from its dependency model, transfers and the timings
/// read back from any schedule of it (`transfer_timings`). A paired
/// transfer's partner is held on its send channel from the offset to the
/// transfer's horizon. Memory elements only one role touches are left out.
[[nodiscard]] SurrogateModel surrogate_model(const SchedulingProblem& problem,
                                             std::span<const PendingTransfer> transfers,
                                             std::span<const TransferTiming> timings);

/// The model mirrored in time: a schedule of it read backwards is a schedule
/// of `model` (offset `H - o - horizon`), every dependency reversed with the
/// lag that keeps the original one.
[[nodiscard]] SurrogateModel mirrored_model(const SurrogateModel& model);

/// A surrogate schedule being built, transfer by transfer.
class SurrogateSchedule {
 public:
  /// An empty schedule of `model`, which must outlive it.
  explicit SurrogateSchedule(const SurrogateModel& model);

  /// Empties the schedule.
  void clear();

  /// The earliest offset >= `floor` at which `t` fits under `fit`.
  [[nodiscard]] uint32_t earliest(size_t t, uint32_t floor, ChannelFit fit) const;

  /// Places `t` at `offset` (where it fits under `fit`); returns the offset.
  uint32_t place(size_t t, uint32_t offset, ChannelFit fit = ChannelFit::AnyGap);

  /// Removes `t`, placed at `offset`, again.
  void remove(size_t t, uint32_t offset);

  /// The largest `o + horizon` of the transfers placed.
  [[nodiscard]] uint32_t horizon() const { return horizon_; }

  /// The transfer whose interval decided the offset the last `earliest`
  /// returned; `kNoTransfer` when its floor did.
  [[nodiscard]] uint32_t last_binder() const { return binder_; }

  /// The transfers placed with `Sequenced`, in their sequence.
  [[nodiscard]] std::vector<size_t> sequence() const;

 private:
  struct Interval {
    uint32_t start;
    uint32_t end;
    uint32_t transfer;
  };
  /// The sequence positions `t` at `offset` lies between on its channels
  /// and memory elements and after its dependencies, and the offset past the
  /// interval with the smallest position after it.
  struct Between {
    double after = -1;
    double before = 0;
    bool bounded = false;
    uint64_t past = 0;
  };
  [[nodiscard]] Between between(size_t t, uint64_t offset) const;
  /// The earliest offset >= `o` at which `t` fits every channel and memory
  /// element (any gap of a receive stream unless `fit` is `AsBuilder`).
  [[nodiscard]] uint64_t fit_from(size_t t, uint64_t o, ChannelFit fit) const;
  /// Numbers the sequence 0, 1, 2, ... again.
  void renumber();
  const SurrogateModel& model_;
  /// Per resource, its intervals sorted by start, disjoint.
  std::vector<std::vector<Interval>> channels_;
  /// Accesses of one role to one element, sorted by start; they may overlap.
  struct Accesses {
    std::vector<Interval> intervals;
    uint32_t longest = 0;
  };
  /// Per memory element and role (2e: reads, 2e+1: writes).
  std::vector<Accesses> memory_;
  /// Per transfer placed with `Sequenced`, its position in the sequence.
  std::vector<double> position_;
  std::vector<uint8_t> sequenced_;
  uint32_t horizon_ = 0;
  mutable uint32_t binder_ = kNoTransfer;
};

/// The offsets at which placing `order` (a topological order) one transfer
/// after another at its earliest fitting offset after its dependencies puts
/// every transfer, into `offsets`; returns the horizon. `binders`, when
/// given, receives per transfer the transfer that decided its offset (the
/// one it follows on a channel or memory element, or the dependency that
/// finished last), `kNoTransfer` for none.
uint32_t place_order(const SurrogateModel& model, std::span<const size_t> order, ChannelFit fit,
                     SurrogateSchedule& schedule, std::vector<uint32_t>& offsets,
                     std::vector<uint32_t>* binders = nullptr);

/// The transfers from the one that ends last back through their binders.
[[nodiscard]] std::vector<size_t> binding_chain(const SurrogateModel& model,
                                                std::span<const uint32_t> offsets,
                                                std::span<const uint32_t> binders);

}  // namespace vexa
