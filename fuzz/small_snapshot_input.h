#pragma once
// Small valid snapshots derived from fuzz input bytes, shared by the fuzz
// targets that schedule them.

#include <cstddef>
#include <cstdint>

#include "snapshot/snapshot.h"

namespace fuzz_input {

// The input read byte by byte; past its end every byte is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Addresses in 40 blocks of 16 KiB, so that spans meet in the lower and the
// upper memory elements; multiples of 8 suit both item widths.
inline uint32_t address(Bytes& in) {
  const uint32_t block = in.next() % 40;
  const uint32_t slot = in.next() % 64;
  return block * 0x4000 + slot * 8;
}

// Adds a destination unless the transfer already has one on `tile`.
inline void add_destination(vexa::ExchangeScheduleTransfer& transfer, unsigned tile,
                            uint32_t address) {
  for (const vexa::ExchangeScheduleDestination& earlier : transfer.destinations)
    if (earlier.tile == tile) return;
  transfer.destinations.push_back({static_cast<uint16_t>(tile), address});
}

// 2 to 16 tiles, 1 to 12 transfers of at most 134 words, 1 to 3 Repeat
// iterations and 1 to 4 destinations (tiles or tile pairs) each.
inline vexa::ExchangeScheduleSnapshot snapshot_from(Bytes& in) {
  vexa::ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = vexa::kSnapshotSchemaVersion;
  snapshot.tile_count = static_cast<uint16_t>(2 + in.next() % 15);
  const uint16_t tiles = snapshot.tile_count;
  vexa::ExchangeScheduleProblem& problem = snapshot.phases.emplace_back();
  problem.phase = in.next();
  const size_t transfers = 1 + in.next() % 12;
  for (size_t t = 0; t < transfers; ++t) {
    vexa::ExchangeScheduleTransfer& transfer = problem.transfers.emplace_back();
    const uint8_t shape = in.next();
    transfer.source = static_cast<uint16_t>(in.next() % tiles);
    const bool paired = (shape & 0x80) != 0;
    transfer.width = paired ? vexa::ExchangeItemWidth::Paired64 : vexa::ExchangeItemWidth::Word32;
    transfer.words = paired ? 128u + 2u * (in.next() % 4u) : 1u + in.next() % 16u;
    const size_t iterations = 1 + (shape & 3) % 3;
    for (size_t i = 0; i < iterations; ++i) transfer.source_addresses.push_back(address(in));
    // A paired transfer mostly goes to whole tile pairs, the only receiver
    // sets a paired multicast accepts; bit 6 of the shape lets single tiles
    // through as well.
    const bool whole_pairs = paired && (shape & 0x40) == 0;
    const size_t destinations = 1 + (shape >> 2) % 4;
    for (size_t d = 0; d < destinations; ++d) {
      const auto tile = static_cast<uint16_t>(in.next() % tiles);
      const uint32_t at = address(in);
      add_destination(transfer, whole_pairs ? tile & ~1u : tile, at);
      if (whole_pairs) add_destination(transfer, tile | 1u, at);
    }
  }
  return snapshot;
}

}  // namespace fuzz_input
