#pragma once
// The static model of the exchange fabric of one phase: which physical tile
// each logical tile is, how long a word takes from a sender to a receiver's
// incoming multiplexer, which way a sender drives its data; and on top of it
// the instruction rows of one transfer (the sender's and one per receiver).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "exchange/c600.h"
#include "exchange/exchange_error.h"
#include "exchange/instruction.h"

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

/// The rows of a multicast or paired multicast: one receiver row per receiver,
/// in the order of the receiver list.
struct MulticastExchange {
  InstructionRow sender_row{};
  std::vector<InstructionRow> receiver_rows;
  bool operator==(const MulticastExchange&) const = default;
};

/// Fields of a physical tile id.
namespace fabric {
/// Fabric row, 0..=22 on C600.
constexpr int32_t row(uint16_t v) { return (v >> 6) & 0x1F; }
/// Column group, 0..=15.
constexpr int32_t column(uint16_t v) { return (v >> 2) & 0xF; }
/// Which tile of its tile pair.
constexpr int32_t pair(uint16_t v) { return (v >> 1) & 1; }
/// Side of the column group.
constexpr int32_t side(uint16_t v) { return v & 1; }
/// Half of the fabric the column lies in.
constexpr int32_t half(uint16_t v) { return column(v) >> 3; }
/// The column folded onto the first half: 15 - column in the second half.
constexpr int32_t fold(uint16_t v) { return column(v) < 8 ? column(v) : 15 - column(v); }
/// Column within its half.
constexpr int32_t slot(uint16_t v) { return column(v) & 7; }

/// Signed direction measure from `sender` to `receiver`: its sign gives the
/// direction, its size how far the data travels across the column groups.
constexpr int32_t direction_measure(uint16_t sender, uint16_t receiver) {
  const bool same_side = half(receiver) == side(receiver);
  const int32_t base = pair(receiver) == 0 ? (same_side ? 1 : 5) : (same_side ? 2 : 4);
  return base + 6 * (fold(receiver) - fold(sender) - (side(sender) ^ half(sender)));
}
}  // namespace fabric

/// Cycles from `sender` issuing a send until its first word reaches the
/// incoming multiplexer of `receiver` (physical ids); may be negative.
constexpr int32_t time_to_mux(uint16_t sender, uint16_t receiver) {
  using namespace fabric;
  const int32_t crossing = half(sender) == half(receiver) ? slot(sender) + 1 : 16 - slot(sender);
  const int32_t measure = direction_measure(sender, receiver);
  return 3 + 8 * half(sender) - column(receiver) + 4 * fold(sender) - 4 * fold(receiver) +
         crossing + 2 * (row(sender) - row(receiver)) + (measure < 0 ? -measure : measure) - 34;
}

/// The direction code (1 or 2) with which `sender` drives data to `receiver`
/// (physical ids).
constexpr uint8_t direction(uint16_t sender, uint16_t receiver) {
  return fabric::direction_measure(sender, receiver) > 0 ? 1 : 2;
}

/// The fabric of one phase: the physical id of every logical tile.
class Topology {
 public:
  /// The 1472 physical ids of the C600 layout, indexed by logical tile.
  static std::vector<uint16_t> c600();

  /// A topology over `physical_tiles` (indexed by logical tile); `ReceiverSet`
  /// when the list is empty or names a physical id twice.
  static ExchangeResult<Topology> create(std::vector<uint16_t> physical_tiles);

  /// Physical id of every logical tile.
  const std::vector<uint16_t>& physical_tiles() const { return physical_tiles_; }

  /// Number of logical tiles.
  size_t tile_count() const { return physical_tiles_.size(); }

  /// The logical tile of the pair partner of `logical` (the tile whose
  /// physical id differs in bit 1); `Tile(logical)` when there is none.
  ExchangeResult<uint16_t> paired_logical(uint16_t logical) const;

  /// Rows of a transfer of `words` words from `sender` to `receiver`, timed so
  /// that the first word reaches the receiver's multiplexer at cycle 112.
  ExchangeResult<PointToPointExchange> point_to_point(uint16_t sender, uint16_t receiver,
                                                      uint32_t words) const;

  /// Rows of a transfer of `words` words from `sender` to every tile of
  /// `receivers`, whose send starts no earlier than `schedule_offset`.
  ExchangeResult<MulticastExchange> multicast(uint16_t sender, std::span<const uint16_t> receivers,
                                              uint32_t words, uint32_t schedule_offset) const;

  /// Rows of a paired (64-bit) transfer of `words` items from `sender` and its
  /// partner to `receivers`, a list made of whole tile pairs.
  ExchangeResult<MulticastExchange> paired_multicast(uint16_t sender,
                                                     std::span<const uint16_t> receivers,
                                                     uint32_t words) const;

  /// The receiver row of one tile of a paired multicast. `earliest` is the
  /// minimum over the transfer's receivers of the later arrival within each
  /// receiver's pair; every row is moved so that this one is at cycle 1 or later.
  ExchangeResult<InstructionRow> paired_receiver_row(uint16_t sender, uint16_t receiver,
                                                     uint32_t words, int32_t earliest) const;

 private:
  Topology(std::vector<uint16_t> physical_tiles, std::vector<uint32_t> logical_by_physical)
      : physical_tiles_(std::move(physical_tiles)),
        logical_by_physical_(std::move(logical_by_physical)) {}

  /// `paired_receiver_row` encoding into `scratch`, whose storage is reused
  /// from one receiver to the next.
  ExchangeResult<InstructionRow> paired_receiver_row(uint16_t sender, uint16_t receiver,
                                                     uint32_t words, int32_t earliest,
                                                     EncoderState& scratch) const;

  /// True when `logical` is a tile of this topology.
  bool contains(uint16_t logical) const { return logical < physical_tiles_.size(); }

  std::vector<uint16_t> physical_tiles_;
  /// Logical tile of every physical id up to the largest one (the largest
  /// u32 where none), so that partner look-ups take constant time.
  std::vector<uint32_t> logical_by_physical_;
};

}  // namespace vexa
