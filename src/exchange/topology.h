#pragma once
// The exchange fabric of one phase: which physical tile each logical tile is
// (the timing between physical tiles is in fabric/tile_fields.h); and on top
// of it the instruction rows of one transfer (the sender's and one per
// receiver).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fabric/c600.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"
#include "fabric/tile_fields.h"
#include "support/small_vector.h"

namespace vexa {

/// Encoder output (exchange/encoder_state.h); paired receiver rows encode into one.
struct EncoderState;

/// The receiver row of a point-to-point transfer before the sender is known:
/// the XPIC source control at `patch_index` still selects tile 0.
struct PointReceiverRow {
  uint32_t patch_index = 0;
  std::array<InstructionWord, 8> words{};
  bool operator==(const PointReceiverRow&) const = default;
};

/// The rows of a point-to-point transfer.
struct PointToPointExchange {
  InstructionRow sender_row{};
  PointReceiverRow receiver;
  bool operator==(const PointToPointExchange&) const = default;
};

/// Receivers of one transfer whose rows are held without allocating.
inline constexpr size_t kInlineReceiverRows = 64;

/// The receiver rows of one transfer, in the order of its receiver list.
using ReceiverRows = SmallVector<InstructionRow, kInlineReceiverRows>;

/// The rows of a multicast or paired multicast: one receiver row per receiver,
/// in the order of the receiver list.
struct MulticastExchange {
  InstructionRow sender_row{};
  ReceiverRows receiver_rows;
  bool operator==(const MulticastExchange&) const = default;
};

/// The fabric of one phase: the physical id of every logical tile.
class Topology {
 public:
  /// The 1472 physical ids of the C600 layout, indexed by logical tile.
  [[nodiscard]] static std::vector<uint16_t> c600();

  /// A topology over `physical_tiles` (indexed by logical tile); `ReceiverSet`
  /// when the list is empty or names a physical id twice.
  [[nodiscard]] static ExchangeResult<Topology> create(std::vector<uint16_t> physical_tiles);

  /// Physical id of every logical tile.
  [[nodiscard]] const std::vector<uint16_t>& physical_tiles() const { return physical_tiles_; }

  /// Number of logical tiles.
  [[nodiscard]] size_t tile_count() const { return physical_tiles_.size(); }

  /// The logical tile of the pair partner of `logical` (the tile whose
  /// physical id differs in bit 1); `Tile(logical)` when there is none.
  [[nodiscard]] ExchangeResult<uint16_t> paired_logical(uint16_t logical) const;

  /// Rows of a transfer of `words` words from `sender` to `receiver`, timed so
  /// that the first word reaches the receiver's multiplexer at cycle 112.
  [[nodiscard]] ExchangeResult<PointToPointExchange> point_to_point(uint16_t sender,
                                                                    uint16_t receiver,
                                                                    uint32_t words) const;

  /// Rows of a transfer of `words` words from `sender` to every tile of
  /// `receivers`, whose send starts no earlier than `schedule_offset`.
  [[nodiscard]] ExchangeResult<MulticastExchange> multicast(uint16_t sender,
                                                            std::span<const uint16_t> receivers,
                                                            uint32_t words,
                                                            uint32_t schedule_offset) const;

  /// Rows of a paired (64-bit) transfer of `words` items from `sender` and its
  /// partner to `receivers`, a list made of whole tile pairs.
  [[nodiscard]] ExchangeResult<MulticastExchange> paired_multicast(
      uint16_t sender, std::span<const uint16_t> receivers, uint32_t words) const;

  /// The receiver row of one tile of a paired multicast. `earliest` is the
  /// minimum over the transfer's receivers of the later arrival within each
  /// receiver's pair; every row is moved so that this one is at cycle 1 or later.
  [[nodiscard]] ExchangeResult<InstructionRow> paired_receiver_row(uint16_t sender,
                                                                   uint16_t receiver,
                                                                   uint32_t words,
                                                                   int32_t earliest) const;

 private:
  Topology(std::vector<uint16_t> physical_tiles, std::vector<uint32_t> logical_by_physical)
      : physical_tiles_(std::move(physical_tiles)),
        logical_by_physical_(std::move(logical_by_physical)) {}

  /// `paired_receiver_row` encoding into `scratch`, whose storage is reused
  /// from one receiver to the next.
  [[nodiscard]] ExchangeResult<InstructionRow> paired_receiver_row(uint16_t sender,
                                                                   uint16_t receiver,
                                                                   uint32_t words, int32_t earliest,
                                                                   EncoderState& scratch) const;

  /// True when `logical` is a tile of this topology.
  [[nodiscard]] bool contains(uint16_t logical) const { return logical < physical_tiles_.size(); }

  std::vector<uint16_t> physical_tiles_;
  /// Logical tile of every physical id up to the largest one (the largest
  /// u32 where none), so that partner look-ups take constant time.
  std::vector<uint32_t> logical_by_physical_;
};

}  // namespace vexa
