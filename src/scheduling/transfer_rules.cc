#include "scheduling/transfer_rules.h"

#include <bitset>
#include <limits>

#include <fmt/format.h>

#include "scheduling/memory_element.h"

namespace vexa {
namespace {

// One past the last byte of a tile's 32-bit address space.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

// A span of `words` words at `address` must end at or before the end of the
// address space: its last byte may be 0xFFFFFFFF but not beyond.
bool span_fits(uint32_t address, uint32_t words) {
  return uint64_t{address} + 4 * uint64_t{words} <= kAddressSpaceEnd;
}

bool aligned(uint32_t address, ExchangeItemWidth width) {
  const uint32_t alignment = width == ExchangeItemWidth::Paired64 ? 8 : 4;
  return address % alignment == 0;
}

// Whether destination `i` names the same tile as an earlier destination. Small
// multicasts are scanned directly; large ones use the bit set `seen`, which the
// caller fills in destination order.
bool repeats_earlier_tile(const std::vector<ExchangeScheduleDestination>& destinations, size_t i,
                          std::bitset<65536>* seen) {
  const uint16_t tile = destinations[i].tile;
  if (seen == nullptr) {
    for (size_t j = 0; j < i; ++j)
      if (destinations[j].tile == tile) return true;
    return false;
  }
  if (seen->test(tile)) return true;
  seen->set(tile);
  return false;
}

// Destination counts up to this are checked for repeats by a direct scan.
constexpr size_t kScannedDestinations = 32;

}  // namespace

LoweringResult<std::optional<uint16_t>> check_snapshot_transfer(
    ExchangePhaseId phase, size_t index, const ExchangeScheduleTransfer& transfer,
    uint16_t tile_count) {
  const uint16_t source = transfer.source;
  const uint32_t words = transfer.words;
  const ExchangeItemWidth width = transfer.width;
  const bool paired = width == ExchangeItemWidth::Paired64;

  if (source >= tile_count)
    return invalid_snapshot(fmt::format("phase {} transfer {} has source tile {} outside 0..{}",
                                        phase, index, source, tile_count));
  if (words < 1 || words > kMaximumTransferWords)
    return invalid_snapshot(
        fmt::format("phase {} transfer {} has invalid word count {}", phase, index, words));
  if (paired && (words < 128 || words % 2 != 0))
    return invalid_snapshot(fmt::format("phase {} transfer {} has invalid {}-word paired payload",
                                        phase, index, words));
  if (transfer.source_addresses.empty())
    return invalid_snapshot(
        fmt::format("phase {} transfer {} has no source addresses", phase, index));
  for (uint32_t address : transfer.source_addresses) {
    if (!aligned(address, width))
      return invalid_snapshot(fmt::format("phase {} transfer {} has unaligned source address {:#x}",
                                          phase, index, address));
    if (!span_fits(address, words)) return std::unexpected(ExchangeLoweringError::overflow());
  }

  const std::vector<ExchangeScheduleDestination>& destinations = transfer.destinations;
  if (destinations.empty())
    return invalid_snapshot(fmt::format("phase {} transfer {} has no destinations", phase, index));
  // Only allocated on the stack for large multicasts; small ones scan.
  std::optional<std::bitset<65536>> seen;
  if (destinations.size() > kScannedDestinations) seen.emplace();
  for (size_t i = 0; i < destinations.size(); ++i) {
    const ExchangeScheduleDestination& d = destinations[i];
    const auto invalid_tile = [&] {
      return invalid_snapshot(fmt::format("phase {} transfer {} has invalid destination tile {}",
                                          phase, index, d.tile));
    };
    if (d.tile >= tile_count) return invalid_tile();
    if (d.tile == source) {
      // A loopback write is only safe as part of a multicast of ordinary words
      // whose landing span shares no memory element with any read span.
      if (paired || destinations.size() < 2) return invalid_tile();
      for (uint32_t address : transfer.source_addresses)
        if (spans_share_effective_memory_element(address, words, d.address, words))
          return invalid_tile();
    }
    if (repeats_earlier_tile(destinations, i, seen ? &*seen : nullptr)) return invalid_tile();
    if (!aligned(d.address, width))
      return invalid_snapshot(fmt::format(
          "phase {} transfer {} has unaligned destination address {:#x}", phase, index, d.address));
    if (!span_fits(d.address, words)) return std::unexpected(ExchangeLoweringError::overflow());
  }

  if (index > std::numeric_limits<uint32_t>::max())
    return std::unexpected(ExchangeLoweringError::overflow());

  if (!paired) return std::optional<uint16_t>();
  // In the C600 layout logical tiles 2k and 2k + 1 form a pair.
  const uint16_t partner = source ^ 1u;
  if (partner >= tile_count)
    return std::unexpected(ExchangeLoweringError(ExchangeError::tile(source)));
  return std::optional<uint16_t>(partner);
}

}  // namespace vexa
