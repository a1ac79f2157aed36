#include "result/schedule_validation.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fabric/decoder.h"
#include "fabric/memory_element.h"
#include "fabric/pair_partners.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

/// Pair partners of the phase's tiles; a tile outside them has none.
struct PartnerLookup {
  // Indexed by tile; an entry can itself be an error, which the lookup passes on.
  std::vector<ExchangeResult<uint16_t>> partners;

  ExchangeResult<uint16_t> operator()(uint16_t tile) const {
    // A transfer's source comes from the problem unchecked, so this bound test must precede the
    // indexing: with 5 entries, tile 5 yields an error.
    if (tile >= partners.size()) return std::unexpected(ExchangeError::tile(tile));
    return partners[tile];
  }
};

/// One destination of the problem, keyed so that a receive activity finds the
/// first destination of its transfer with its tile and address by one search.
struct DestinationKey {
  size_t transfer = 0;
  uint16_t tile = 0;
  uint32_t address = 0;
  /// Index of the destination's receive counter; ascending in destination order.
  size_t slot = 0;
  // Compares in declaration order: transfer, tile, address, slot. The sort and find() depend on
  // that order, so the members must not be rearranged.
  auto operator<=>(const DestinationKey&) const = default;
};

/// Receive counters, one per destination in destination order, and the index
/// that maps a receive activity onto its counter.
struct ReceiveCounters {
  // Running sums of the destination counts: transfers with 1, 2 and 2 destinations give {0, 1, 3,
  // 5}, so transfer 1 owns slots 1 and 2.
  std::vector<size_t> first_slot;  // per transfer, one more entry at the end
  // Receives seen per slot; a valid schedule leaves each at 1.
  std::vector<uint64_t> counts;
  std::vector<DestinationKey> keys;

  explicit ReceiveCounters(const ExchangeScheduleProblem& problem) {
    const std::vector<ExchangeScheduleTransfer>& transfers = problem.transfers;
    first_slot.reserve(transfers.size() + 1);
    first_slot.push_back(0);
    for (const ExchangeScheduleTransfer& t : transfers)
      first_slot.push_back(first_slot.back() + t.destinations.size());
    counts.assign(first_slot.back(), 0);
    keys.reserve(first_slot.back());
    for (size_t i = 0; i < transfers.size(); ++i)
      for (size_t k = 0; k < transfers[i].destinations.size(); ++k) {
        const ExchangeScheduleDestination& d = transfers[i].destinations[k];
        // The slot is stored before the sort, so a key still leads to its own counter after it
        // moves.
        keys.push_back({i, d.tile, d.address, first_slot[i] + k});
      }
    // Ties on (transfer, tile, address) keep the earliest destination first.
    std::sort(keys.begin(), keys.end());
  }

  /// The counter of the first destination of `transfer` on `tile` at `address`.
  [[nodiscard]] std::optional<size_t> find(size_t transfer, uint16_t tile, uint32_t address) const {
    // Slot 0 is the smallest possible, so the lower bound lands on the earliest matching key.
    // Without a match it lands on a larger key or the end, which the next test rejects.
    const DestinationKey probe{transfer, tile, address, 0};
    const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
    if (it == keys.end() || it->transfer != transfer || it->tile != tile || it->address != address)
      return std::nullopt;
    return it->slot;
  }
};

/// True when two bus intervals share a cycle; touching intervals do not.
[[nodiscard]] bool bus_overlaps(const ExchangeActivity& a, const ExchangeActivity& b) {
  // [10, 20) and [20, 30) only touch: 20 < 20 is false.
  return a.cycles.start < b.cycles.end && b.cycles.start < a.cycles.end;
}

/// Fails when two bus intervals of `kind` on the tile overlap. `scratch` is
/// reused from tile to tile.
[[nodiscard]] LoweringResult<void> check_bus_overlap(uint32_t phase, size_t tile,
                                                     std::span<const ExchangeActivity> activities,
                                                     ExchangeActivityKind kind,
                                                     std::vector<ActivityCycles>& scratch) {
  // Intervals of the previous kind or tile must not mix with this one's.
  scratch.clear();
  for (const ExchangeActivity& a : activities)
    if (a.kind == kind) scratch.push_back(a.cycles);
  // Ending ties by the end puts an empty interval before a longer one with the same start, so that
  // pair does not count as overlapping.
  std::sort(scratch.begin(), scratch.end(), [](const ActivityCycles& x, const ActivityCycles& y) {
    if (x.start != y.start) return x.start < y.start;
    return x.end < y.end;
  });
  // Comparing neighbours is enough: check_activity has ensured start <= end, so when no neighbours
  // overlap the ends never decrease.
  for (size_t i = 1; i < scratch.size(); ++i)
    if (scratch[i].start < scratch[i - 1].end)
      return invariant_error(fmt::format("phase {} tile {} has overlapping {} bus intervals", phase,
                                         tile, exchange_activity_kind_name(kind)));
  return {};
}

/// Fails when a send and a receive of the tile touch one memory element at
/// overlapping times, over every Repeat iteration of the send's source.
[[nodiscard]] LoweringResult<void> check_memory_elements(
    const ExchangeScheduleProblem& problem, size_t tile,
    std::span<const ExchangeActivity> activities) {
  for (const ExchangeActivity& s : activities) {
    if (s.kind != ExchangeActivityKind::Send) continue;
    // check_activity has already rejected missing transfers, so the index is valid here.
    const std::vector<uint32_t>& sources = problem.transfers[s.transfer].source_addresses;
    for (const ExchangeActivity& r : activities) {
      if (r.kind != ExchangeActivityKind::Receive) continue;
      // Memory stays in use until memory_end, which can be later than the bus end. A send from 60
      // and a receive whose memory ends at 60 do not collide.
      if (!(s.cycles.start < r.memory_end && r.cycles.start < s.memory_end)) continue;
      // The activity records just the first source address; those of the other iterations come
      // from the problem.
      for (uint32_t a : sources)
        if (spans_share_effective_memory_element(a, s.words, r.address, r.words))
          return invariant_error(
              fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element",
                          problem.phase, tile));
    }
  }
  return {};
}

/// Fails when a paired transfer's borrowed send slot on the partner overlaps
/// one of the partner's own sends or borrowed slots.
[[nodiscard]] LoweringResult<void> check_borrowed_slots(
    uint32_t phase, size_t tile, std::span<const ExchangeActivity> activities) {
  for (const ExchangeActivity& b : activities) {
    if (b.kind != ExchangeActivityKind::PartnerBusy) continue;
    // Skipping the slot's own transfer keeps the slot from colliding with itself. A duplicate slot
    // of that transfer is caught by the final count.
    for (const ExchangeActivity& x : activities)
      if (x.transfer != b.transfer && x.kind != ExchangeActivityKind::Receive && bus_overlaps(x, b))
        return invariant_error(fmt::format(
            "phase {} tile {} overlaps borrowed and local transmit intervals", phase, tile));
  }
  return {};
}

/// Per-transfer counters of the activities seen so far.
struct ActivityCounts {
  // Both vectors are indexed by transfer. Sends must end at 1, partner slots at 1 for Paired64 and
  // 0 otherwise.
  std::vector<uint64_t> sends;
  std::vector<uint64_t> partner_busy;
  ReceiveCounters receives;

  explicit ActivityCounts(const ExchangeScheduleProblem& problem)
      : sends(problem.transfers.size(), 0),
        partner_busy(problem.transfers.size(), 0),
        receives(problem) {}
};

/// Checks one activity of `tile` against its transfer and counts it.
[[nodiscard]] LoweringResult<void> check_activity(const ExchangeScheduleProblem& problem,
                                                  size_t tile, uint32_t tile_horizon,
                                                  const PartnerLookup& partners,
                                                  const ExchangeActivity& a,
                                                  ActivityCounts& counts) {
  const uint32_t phase = problem.phase;
  const size_t index = a.transfer;
  // The overlap checks rely on this ordering. Equality is allowed, so an empty interval at 80 with
  // memory end 80 fits a horizon of 80.
  if (!(a.cycles.start <= a.cycles.end && a.cycles.end <= a.memory_end &&
        a.memory_end <= tile_horizon))
    return invariant_error(
        fmt::format("phase {} tile {} transfer {} has invalid cycle interval", phase, tile, index));
  // Must come before the indexing below; check_memory_elements relies on it too.
  if (index >= problem.transfers.size())
    return invariant_error(
        fmt::format("phase {} tile {} references missing transfer {}", phase, tile, index));
  const ExchangeScheduleTransfer& t = problem.transfers[index];
  if (a.words != t.words)
    return invariant_error(
        fmt::format("phase {} tile {} transfer {} has wrong word count", phase, tile, index));

  const bool first_source = !t.source_addresses.empty() && a.address == t.source_addresses[0];
  switch (a.kind) {
    case ExchangeActivityKind::Send:
      if (t.source != tile || !first_source)
        return invariant_error(
            fmt::format("phase {} transfer {} has a mismatched send activity", phase, index));
      ++counts.sends[index];
      return {};
    case ExchangeActivityKind::Receive: {
      const std::optional<size_t> slot =
          counts.receives.find(index, static_cast<uint16_t>(tile), a.address);
      if (!slot)
        return invariant_error(
            fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", phase,
                        index, tile));
      ++counts.receives.counts[*slot];
      return {};
    }
    case ExchangeActivityKind::PartnerBusy: {
      const auto mismatched = [&] {
        return invariant_error(fmt::format(
            "phase {} transfer {} has a mismatched partner-busy activity", phase, index));
      };
      if (t.width != ExchangeItemWidth::Paired64) return mismatched();
      VEXA_TRY(const uint16_t partner, partners(t.source));
      if (partner != tile || !first_source) return mismatched();
      ++counts.partner_busy[index];
      return {};
    }
  }
  return {};
}

// Checks the phase id, the vector lengths, the absence of patches and the horizon, in that order;
// the order decides which error is returned when several are broken.
[[nodiscard]] LoweringResult<void> check_phase_shape(uint16_t tile_count,
                                                     const ExchangeScheduleProblem& problem,
                                                     const PhysicalExchangePhase& phase) {
  const uint32_t p = problem.phase;
  if (phase.phase != p)
    return invariant_error(
        fmt::format("phase id {} differs from snapshot phase {}", phase.phase, p));

  // The first wrong length in this list is the one reported.
  const std::pair<size_t, std::string_view> lengths[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_horizons.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [length, label] : lengths)
    if (length != tile_count)
      return invariant_error(
          fmt::format("phase {} has {} {} entries for {} tiles", p, length, label, tile_count));

  for (const std::vector<ExchangeRowPatch>& patches : phase.repeat_patches)
    if (!patches.empty())
      return invariant_error(
          fmt::format("standalone phase {} unexpectedly contains repeat patches", p));

  // Starting at 0 makes a phase of idle tiles require horizon 0.
  uint32_t maximum = 0;
  for (uint32_t h : phase.tile_horizons) maximum = std::max(maximum, h);
  if (phase.horizon != maximum)
    return invariant_error(fmt::format("phase {} horizon {} differs from maximum tile horizon {}",
                                       p, phase.horizon, maximum));
  return {};
}

// Tiles whose send side a paired transfer borrows: active even without an
// activity of their own.
[[nodiscard]] LoweringResult<std::vector<bool>> borrowed_send_sides(
    uint16_t tile_count, const ExchangeScheduleProblem& problem, const PartnerLookup& partners) {
  std::vector<bool> partner_set(tile_count, false);
  for (const ExchangeScheduleTransfer& t : problem.transfers) {
    if (t.width != ExchangeItemWidth::Paired64) continue;
    VEXA_TRY(const uint16_t partner, partners(t.source));
    partner_set[partner] = true;
  }
  return partner_set;
}

// Checks one tile: its program decodes to its horizon, it is active exactly
// when it has work, and each of its activities, buses, memory elements and
// borrowed slots is consistent; its activities are counted in `counts`.
[[nodiscard]] LoweringResult<void> check_tile(const ExchangeScheduleProblem& problem,
                                              const PhysicalExchangePhase& phase, size_t tile,
                                              const PartnerLookup& partners,
                                              const std::vector<bool>& partner_set,
                                              ActivityCounts& counts,
                                              std::vector<ActivityCycles>& intervals) {
  const uint32_t p = problem.phase;
  VEXA_TRY(const PlanProgramDiagnostic& decoded,
           diagnose_plan_program(phase.programs[tile], std::nullopt));
  const uint32_t horizon = phase.tile_horizons[tile];
  if (decoded.horizon != horizon)
    return invariant_error(fmt::format("phase {} tile {} decoded horizon {} differs from {}", p,
                                       tile, decoded.horizon, horizon));

  const std::vector<ExchangeActivity>& activities = phase.activities[tile];
  const bool expected = !activities.empty() || partner_set[tile];
  const bool active = phase.active[tile];
  if (active != expected || active != (horizon != 0))
    return invariant_error(fmt::format("phase {} tile {} has inconsistent active state", p, tile));

  for (const ExchangeActivity& a : activities)
    VEXA_TRY_VOID(check_activity(problem, tile, horizon, partners, a, counts));
  for (ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive})
    VEXA_TRY_VOID(check_bus_overlap(p, tile, activities, kind, intervals));
  VEXA_TRY_VOID(check_memory_elements(problem, tile, activities));
  return check_borrowed_slots(p, tile, activities);
}

// Checks that every transfer has one send, a partner-busy activity exactly
// when it is paired, and one receive per destination.
[[nodiscard]] LoweringResult<void> check_activity_counts(const ExchangeScheduleProblem& problem,
                                                         const ActivityCounts& counts) {
  const uint32_t p = problem.phase;
  const std::vector<ExchangeScheduleTransfer>& transfers = problem.transfers;
  for (size_t i = 0; i < transfers.size(); ++i)
    if (counts.sends[i] != 1)
      return invariant_error(
          fmt::format("phase {} transfer {} has {} send activities", p, i, counts.sends[i]));
  for (size_t i = 0; i < transfers.size(); ++i) {
    const uint64_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (counts.partner_busy[i] != expected)
      return invariant_error(
          fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", p, i,
                      counts.partner_busy[i], expected));
  }
  const ReceiveCounters& receives = counts.receives;
  for (size_t i = 0; i < transfers.size(); ++i)
    for (size_t slot = receives.first_slot[i]; slot < receives.first_slot[i + 1]; ++slot)
      if (receives.counts[slot] != 1)
        return invariant_error(fmt::format(
            "phase {} transfer {} does not have exactly one activity per destination", p, i));
  return {};
}

}  // namespace

LoweringResult<void> validate_exchange_schedule(uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase) {
  VEXA_TRY_VOID(check_phase_shape(tile_count, problem, phase));
  const PartnerLookup partners{c600_pair_partners(tile_count)};
  VEXA_TRY(const std::vector<bool> partner_set, borrowed_send_sides(tile_count, problem, partners));
  ActivityCounts counts(problem);
  std::vector<ActivityCycles> intervals;
  for (size_t tile = 0; tile < tile_count; ++tile)
    VEXA_TRY_VOID(check_tile(problem, phase, tile, partners, partner_set, counts, intervals));
  return check_activity_counts(problem, counts);
}

}  // namespace vexa
