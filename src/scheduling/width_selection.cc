/*
 * Decides whether a phase is sent as given or with its pairable transfers in 64-bit form. The
 * selection first asks for the paired alternative of each transfer; with none it schedules the
 * phase once and returns. Otherwise it moves the alternatives into a second transfer set, prepares
 * that as a phase of its own, schedules both and lets the horizons, or whichever run succeeded,
 * decide. An ordinary winner refers to the caller's phase, which must outlive the result; a paired
 * winner owns its phase.
 */
#include "scheduling/width_selection.h"

#include <algorithm>
#include <string>

#include "support/event.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr std::string_view kTarget = "vexa_codegen::exchange";

// The paired form of one transfer, if every destination pairs up.
[[nodiscard]] LoweringResult<std::optional<PendingTransfer>> paired_alternative(
    const PendingTransfer& t, const Topology& topology, uint16_t tile_count) {
  // These tests come before the partner lookup, so a short or odd transfer yields no alternative
  // even when its source has no partner. 128 words pass, 126 and 129 do not.
  if (t.width != ExchangeItemWidth::Word32 || t.words < 128 || t.words % 2 != 0)
    return std::nullopt;
  // Each source address has to start a whole 8-byte item; a single misaligned one, such as 0x3004
  // with remainder 4, rules out the transfer.
  for (uint32_t a : t.source_addresses)
    if (a % 8 != 0) return std::nullopt;
  // A failed lookup for the source ends the whole selection with its error, whereas a failed
  // lookup for a destination below just drops this alternative.
  VEXA_TRY(const uint16_t partner, topology.paired_logical(t.source));
  if (partner >= tile_count) return std::nullopt;

  // Destinations grouped by pair key (physical id without its pair bit), in
  // ascending key order, keeping their list order inside a group.
  struct Keyed {
    uint16_t key;
    size_t position;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(t.destinations.size());
  for (size_t i = 0; i < t.destinations.size(); ++i) {
    const uint16_t tile = t.destinations[i].tile;
    if (tile >= topology.physical_tiles().size()) return std::unexpected(ExchangeError::tile(tile));
    // Clearing bit 1 gives both tiles of a pair one key: physical ids 4 and 6 share key 4, while 5
    // and 7 share key 5.
    keyed.push_back({static_cast<uint16_t>(topology.physical_tiles()[tile] & ~2u), i});
  }
  // Stability matters because the first listed tile of a pair must stay first in the new
  // destination list.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

  std::vector<PendingDestination> grouped;
  grouped.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
    // A run of one is a destination without its partner, and a run of three or more holds a
    // repeated entry; either refuses the entire transfer, not just that group.
    if (j - i != 2) return std::nullopt;
    const PendingDestination& first = t.destinations[keyed[i].position];
    const PendingDestination& second = t.destinations[keyed[i + 1].position];
    const ExchangeResult<uint16_t> mate = topology.paired_logical(first.tile);
    if (!mate || *mate != second.tile) return std::nullopt;
    // The partner sends in the paired form, so it cannot receive too. This also covers a source
    // that sends to itself, since its group then contains the partner.
    if (first.tile == partner || second.tile == partner) return std::nullopt;
    if (first.address % 8 != 0 || second.address % 8 != 0 || first.address != second.address)
      return std::nullopt;
    grouped.push_back(first);
    grouped.push_back(second);
    i = j;
  }

  std::vector<uint16_t> receivers;
  receivers.reserve(grouped.size());
  for (const PendingDestination& d : grouped) receivers.push_back(d.tile);
  // The length is passed in 64-bit items, so 128 words become 64.
  if (!topology.paired_multicast(t.source, receivers, t.words / 2)) return std::nullopt;

  // The copy keeps `words` counted in 32-bit words; transfer_item_count halves it for the new
  // width.
  PendingTransfer alternative = t;
  alternative.width = ExchangeItemWidth::Paired64;
  alternative.partner = partner;
  alternative.destinations = std::move(grouped);
  return alternative;
}

// Each transfer in its paired form where it has one, else as given.
[[nodiscard]] std::vector<PendingTransfer> paired_transfer_set(
    std::span<const PendingTransfer> transfers,
    std::vector<std::optional<PendingTransfer>>& alternatives) {
  std::vector<PendingTransfer> paired_set;
  paired_set.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    // Slot i belongs to transfer i, so both lists must have equal length. Moving leaves the slot
    // engaged but its contents spent.
    if (alternatives[i])
      paired_set.push_back(std::move(*alternatives[i]));
    else
      paired_set.push_back(transfers[i]);
  }
  return paired_set;
}

// Which schedule of a phase's two transfer sets it keeps.
enum class WidthChoice { Ordinary, Paired, Neither };

// The shorter of the schedules that could be encoded, the ordinary one on a
// tie; the comparison or each failure is logged as it is decided.
[[nodiscard]] WidthChoice choose_widths(ExchangePhaseId phase, size_t candidates,
                                        const LoweringResult<ScheduledPending>& ordinary,
                                        const LoweringResult<ScheduledPending>& paired) {
  auto log_failure = [&](const char* message, const ExchangeLoweringError& error) {
    emit_event(kTarget, EventLevel::Debug, message, [&] {
      return std::vector<EventField>{{"phase", std::to_string(phase)},
                                     {"error", error.to_string()}};
    });
  };
  // This order of tests guarantees that error() is read from a result that really failed.
  if (ordinary && paired) {
    const uint32_t ordinary_horizon = ordinary->schedule.horizon;
    const uint32_t paired_horizon = paired->schedule.horizon;
    const bool use_paired = paired_horizon < ordinary_horizon;
    emit_event(kTarget, EventLevel::Info, "compared ordinary and paired exchange schedules", [&] {
      return std::vector<EventField>{{"phase", std::to_string(phase)},
                                     {"candidates", std::to_string(candidates)},
                                     {"ordinary_horizon", std::to_string(ordinary_horizon)},
                                     {"paired_horizon", std::to_string(paired_horizon)},
                                     {"use_paired", use_paired ? "true" : "false"}};
    });
    return use_paired ? WidthChoice::Paired : WidthChoice::Ordinary;
  }
  if (ordinary) {
    log_failure("paired exchange candidate is not encodable", paired.error());
    return WidthChoice::Ordinary;
  }
  if (paired) {
    log_failure("ordinary exchange candidate is not encodable", ordinary.error());
    return WidthChoice::Paired;
  }
  // The ordinary error is not logged because select_transfer_widths returns it.
  log_failure("paired exchange candidate is not encodable", paired.error());
  return WidthChoice::Neither;
}

}  // namespace

LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    // Moved on from its result: a transfer held in a variable would be moved twice.
    LoweringResult<std::optional<PendingTransfer>> alternative =
        paired_alternative(t, topology, tile_count);
    if (!alternative) return std::unexpected(alternative.error());
    alternatives.push_back(std::move(*alternative));
  }
  return alternatives;
}

LoweringResult<PhaseSchedule> select_transfer_widths(const PreparedPhase& prepared,
                                                     const SchedulingOptions& options,
                                                     FinishedBuilder finished_builder) {
  const std::span<const PendingTransfer> transfers = prepared.transfers;
  const ExchangePhaseId phase = prepared.phase;
  auto own = [&](ScheduledPending scheduled) {
    return PhaseSchedule{nullptr, &prepared, std::move(scheduled)};
  };
  VEXA_TRY(std::vector<std::optional<PendingTransfer>> alternatives,
           paired_transfer_alternatives(transfers, prepared.topology, prepared.tile_count));
  const size_t candidates = static_cast<size_t>(
      std::count_if(alternatives.begin(), alternatives.end(),
                    [](const std::optional<PendingTransfer>& a) { return a.has_value(); }));
  // Without candidates the second set would equal the first, so one run is enough and no
  // comparison is logged.
  if (candidates == 0) {
    LoweringResult<ScheduledPending> alone = prepared.schedule_transfers(options, finished_builder);
    if (!alone) return std::unexpected(std::move(alone.error()));
    return own(std::move(*alone));
  }

  std::vector<PendingTransfer> paired_set = paired_transfer_set(transfers, alternatives);
  // A failure here is not returned yet: the paired run may still succeed.
  LoweringResult<ScheduledPending> ordinary =
      prepared.schedule_transfers(options, finished_builder);
  // Heap storage keeps the phase at one address while its owner moves into the result.
  auto paired_phase = std::make_unique<const PreparedPhase>(
      PhaseTransfers{prepared.shared_topology, prepared.tile_count, phase, std::move(paired_set),
                     TransferWidths::AsGiven});
  LoweringResult<ScheduledPending> paired =
      paired_phase->schedule_transfers(options, finished_builder);
  switch (choose_widths(phase, candidates, ordinary, paired)) {
    case WidthChoice::Ordinary:
      return own(std::move(*ordinary));
    case WidthChoice::Paired: {
      // Taken before the move, since the braces initialize left to right and get() would then
      // return null.
      const PreparedPhase* placed = paired_phase.get();
      return PhaseSchedule{std::move(paired_phase), placed, std::move(*paired)};
    }
    case WidthChoice::Neither:
      break;
  }
  return std::unexpected(std::move(ordinary.error()));
}

}  // namespace vexa
