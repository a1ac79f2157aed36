#include "snapshot/transfer_rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "fabric/memory_element.h"
#include "support/fatal.h"

namespace vexa {
namespace {

// One past the last byte of a tile's 32-bit address space.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

// A span of `words` words at `address` must end at or before the end of the
// address space: its last byte may be 0xFFFFFFFF but not beyond.
[[nodiscard]] bool span_fits(uint32_t address, uint32_t words) {
  return uint64_t{address} + 4 * uint64_t{words} <= kAddressSpaceEnd;
}

[[nodiscard]] bool aligned(uint32_t address, ExchangeItemWidth width) {
  const uint32_t alignment = width == ExchangeItemWidth::Paired64 ? 8 : 4;
  return address % alignment == 0;
}

// The tiles a large multicast has named so far, one bit per tile. Only the
// words below the tile count are cleared: every tile is checked against the
// count before it is looked up, so a snapshot of N tiles clears N / 64 words
// per transfer rather than the whole set.
class TileSet {
 public:
  /// A set for tiles below `tile_count`; 0 makes a set that holds nothing.
  explicit TileSet(uint16_t tile_count) : used_words_((size_t{tile_count} + 63) / 64) {
    std::fill_n(words_.begin(), used_words_, uint64_t{0});
  }

  /// Adds `tile` (below the tile count); false when it was already there.
  [[nodiscard]] bool insert(uint16_t tile) {
    internal_assert(tile / 64 < used_words_, "destination tile checked against the tile count");
    uint64_t& word = words_[tile / 64];
    const uint64_t bit = uint64_t{1} << (tile % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::array<uint64_t, 65536 / 64> words_;  // cleared up to used_words_ only
  size_t used_words_;
};

// Whether destination `i` names the same tile as an earlier destination. Small
// multicasts are scanned directly; large ones use `seen`, which the caller
// fills in destination order.
[[nodiscard]] bool repeats_earlier_tile(
    const std::vector<ExchangeScheduleDestination>& destinations, size_t i, TileSet* seen) {
  const uint16_t tile = destinations[i].tile;
  if (seen == nullptr) {
    for (size_t j = 0; j < i; ++j)
      if (destinations[j].tile == tile) return true;
    return false;
  }
  return !seen->insert(tile);
}

// Destination counts up to this are checked for repeats by a direct scan.
constexpr size_t kScannedDestinations = 32;

}  // namespace

// One function, 65 lines: split into its source and destination checks it
// costs some 35 instructions a transfer, and each prepared phase checks all.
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
  // Small multicasts scan; only large ones clear (part of) the set. The set is
  // not held in a std::optional, which would clear all of it for every
  // transfer.
  const bool large = destinations.size() > kScannedDestinations;
  TileSet seen(large ? tile_count : 0);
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
    if (repeats_earlier_tile(destinations, i, large ? &seen : nullptr)) return invalid_tile();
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
