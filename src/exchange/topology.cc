#include "exchange/topology.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exchange/receive_encoder.h"
#include "exchange/receive_event.h"
#include "exchange/row_operations.h"
#include "support/event.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr uint32_t kNoLogicalTile = std::numeric_limits<uint32_t>::max();
constexpr const char* kEventTarget = "vexa_exchange";

// The cycle at which a point-to-point transfer's first word reaches the
// receiver's multiplexer; the sender waits so that every sender lines up on it.
constexpr int32_t kPointArrival = 112;
// An Explicit send carries at most this many words; the rest follow as one Offset send.
constexpr uint32_t kExplicitWords = 64;
// The XPIC control value that releases a multiplexer.
constexpr uint32_t kTeardownValue = 0x640;
// Receivers from this word count on set their pointer before releasing the multiplexer.
constexpr uint32_t kLongReceiveWords = 52;
// Advances and delays are encodable up to here; a start at or beyond it is not.
constexpr uint32_t kCycleLimit = 4096;
// The receive pointer of a multicast receiver (byte address 0x50000).
constexpr uint32_t kMulticastPointerValue = 0x14000;
// A paired receive row runs this many cycles past its last control.
constexpr uint32_t kPairedRowTail = 7;
// Paired XPIC and PIC control values: bit 13 marks a paired source or
// teardown, bit 18 a paired format start (value 1 or 2) or end (0).
constexpr uint32_t kPairedMuxBit = 0x2000;
constexpr uint32_t kPairedFormatBit = 0x40000;

// The row of a sender: wait `lead` cycles, send the payload with `control`,
// then wait `tail` cycles; zero waits are left out.
[[nodiscard]] InstructionRow sender_row(uint32_t lead, uint32_t words, uint8_t control,
                                        uint32_t tail) {
  InstructionRow row{};
  size_t n = 0;
  row[n++] = kPhaseEntrySync;
  if (lead > 0) row[n++] = delay_word(lead);
  row[n++] = explicit_send_word(std::min(words, kExplicitWords), 0, control);
  if (words > kExplicitWords) row[n++] = offset_send_word(words - kExplicitWords, control);
  if (tail > 0) row[n++] = delay_word(tail);
  row[n] = kReturnWord;
  return row;
}

// The eight leading words of an ordinary receiver row whose first word reaches
// the multiplexer at `arrival`: select the source, set the pointer, release the
// multiplexer. Short receives release before the pointer is set, long ones after.
[[nodiscard]] std::array<InstructionWord, 8> receiver_words(uint32_t source_value, uint32_t arrival,
                                                            uint32_t pointer_value, uint32_t row,
                                                            uint32_t words) {
  const InstructionWord source = xpic_control_word(source_value, arrival);
  if (words < kLongReceiveWords) {
    return {kPhaseEntrySync,
            source,
            xpic_control_word(kTeardownValue, words - 1),
            pic_control_word(pointer_value, 2 * row + 51 - words),
            delay_word(words + 5),
            kReturnWord,
            0,
            0};
  }
  return {kPhaseEntrySync,
          source,
          pic_control_word(pointer_value, 2 * row + 51),
          xpic_control_word(kTeardownValue, words == kLongReceiveWords ? 0 : words - 53),
          delay_word(57),
          kReturnWord,
          0,
          0};
}

[[nodiscard]] bool count_in_range(uint32_t words) {
  return words >= 1 && words <= kMaximumTransferWords;
}

// Receiver lists up to this length are searched by a scan; longer ones through
// a bitmap over every u16 tile (8 KiB on the stack, no heap).
constexpr size_t kScanLimit = 32;
using TileBitmap = std::array<uint64_t, 1024>;

// Membership of logical tiles in a receiver list.
class TileMembership {
 public:
  explicit TileMembership(std::span<const uint16_t> tiles) : tiles_(tiles) {
    if (tiles.size() <= kScanLimit) return;
    bits_.fill(0);
    for (uint16_t tile : tiles) bits_[tile >> 6] |= uint64_t{1} << (tile & 63);
  }

  [[nodiscard]] bool contains(uint16_t tile) const {
    if (tiles_.size() <= kScanLimit) return std::ranges::find(tiles_, tile) != tiles_.end();
    return (bits_[tile >> 6] >> (tile & 63)) & 1;
  }

 private:
  std::span<const uint16_t> tiles_;
  TileBitmap bits_;  // filled only for long lists
};

// True when some tile occurs twice in `tiles`.
[[nodiscard]] bool has_repeat(std::span<const uint16_t> tiles) {
  if (tiles.size() <= kScanLimit) {
    for (size_t i = 1; i < tiles.size(); ++i) {
      const std::span<const uint16_t> before = tiles.first(i);
      if (std::ranges::find(before, tiles[i]) != before.end()) return true;
    }
    return false;
  }
  TileBitmap seen;
  seen.fill(0);
  for (uint16_t tile : tiles) {
    uint64_t& word = seen[tile >> 6];
    const uint64_t bit = uint64_t{1} << (tile & 63);
    if (word & bit) return true;
    word |= bit;
  }
  return false;
}

// A receive control of a paired receiver row at its cycle, held wider than
// a row's cycles until the row's horizon is checked.
struct PlannedControl {
  uint64_t time;
  ReceiveEvent event;
};

// At most five: source and teardown, two formats and the pointer.
using PlannedControls = std::array<PlannedControl, 5>;

// Plans the controls of the paired receiver row on physical tile `r` of a
// transfer from `s` whose data arrives at cycle `arrival`; returns how many
// there are. Only the tile the data reaches first drives the pair's
// multiplexer.
[[nodiscard]] size_t plan_paired_controls(uint16_t s, uint16_t r, bool drives_mux, uint64_t arrival,
                                          uint32_t words, PlannedControls& planned) {
  size_t count = 0;
  const auto plan = [&](uint64_t time, InstructionWord word, uint8_t kind) {
    planned[count++] = {time, {0, word, kind}};
  };
  if (drives_mux) {
    plan(arrival, xpic_control_word(kPairedMuxBit | ((s & 0x1FFFu) ^ (r & 2u)), 0), kPairedSource);
    plan(arrival + words, xpic_control_word(kPairedMuxBit | kTeardownValue, 0), kPairedTeardown);
  }
  const uint64_t u = arrival + 2 * static_cast<uint64_t>(fabric::row(r)) + 51;
  plan(u, pic_control_word(kPairedFormatBit | direction(s, r), 0), kPairedFormat);
  plan(u + 2, pic_control_word(0, 0), kPairedPointer);
  plan(u + words, pic_control_word(kPairedFormatBit, 0), kPairedFormat);
  return count;
}

// Orders the planned controls by cycle, keeping the plan's order on a tie,
// and refuses two at one cycle. An insertion sort: stable and without the
// buffer of the library's stable sort.
[[nodiscard]] ExchangeResult<void> order_planned_controls(std::span<PlannedControl> timed) {
  for (size_t i = 1; i < timed.size(); ++i) {
    const PlannedControl moving = timed[i];
    size_t j = i;
    for (; j > 0 && timed[j - 1].time > moving.time; --j) timed[j] = timed[j - 1];
    timed[j] = moving;
  }
  for (size_t i = 1; i < timed.size(); ++i) {
    if (timed[i].time == timed[i - 1].time)
      return schedule_error("paired receive coincident controls");
  }
  return {};
}

}  // namespace

std::vector<uint16_t> Topology::c600() {
  const std::span<const uint16_t> layout = c600_layout();
  return {layout.begin(), layout.end()};
}

ExchangeResult<Topology> Topology::create(std::vector<uint16_t> physical_tiles) {
  if (physical_tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  const uint16_t largest = *std::ranges::max_element(physical_tiles);
  std::vector<uint32_t> logical_by_physical(size_t{largest} + 1, kNoLogicalTile);
  for (size_t logical = 0; logical < physical_tiles.size(); ++logical) {
    uint32_t& slot = logical_by_physical[physical_tiles[logical]];
    if (slot != kNoLogicalTile) return std::unexpected(ExchangeError::receiver_set());
    slot = static_cast<uint32_t>(logical);
  }
  return Topology(std::move(physical_tiles), std::move(logical_by_physical));
}

ExchangeResult<uint16_t> Topology::paired_logical(uint16_t logical) const {
  if (!contains(logical)) return std::unexpected(ExchangeError::tile(logical));
  // Physical ids are distinct, so the lowest matching logical tile is the only one.
  const uint32_t partner_physical = uint32_t{physical_tiles_[logical]} ^ 2u;
  if (partner_physical >= logical_by_physical_.size())
    return std::unexpected(ExchangeError::tile(logical));
  const uint32_t partner = logical_by_physical_[partner_physical];
  if (partner == kNoLogicalTile) return std::unexpected(ExchangeError::tile(logical));
  internal_assert(partner <= std::numeric_limits<uint16_t>::max(), "logical tile count fits u16");
  return static_cast<uint16_t>(partner);
}

ExchangeResult<PointToPointExchange> Topology::point_to_point(uint16_t sender, uint16_t receiver,
                                                              uint32_t words) const {
  if (!count_in_range(words)) return std::unexpected(ExchangeError::count(words));
  if (sender == receiver) return std::unexpected(ExchangeError::duplicate_tile());
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const uint16_t s = physical_tiles_[sender];
  const uint16_t r = physical_tiles_[receiver];
  const int32_t t = time_to_mux(s, r);
  if (t > kPointArrival) return schedule_error("sender delay");

  // A receiver close to the sender would see the row end before its data is
  // through; the tail wait keeps the sender busy until then.
  const int32_t words_signed = static_cast<int32_t>(words);
  const uint32_t tail = t - words_signed > 106 ? static_cast<uint32_t>(t - words_signed - 106) : 0;
  PointToPointExchange exchange;
  exchange.sender_row =
      sender_row(static_cast<uint32_t>(kPointArrival - t), words, direction(s, r), tail);
  exchange.receiver.patch_index = 1;
  exchange.receiver.words =
      receiver_words(0, kPointArrival, 0, static_cast<uint32_t>(fabric::row(r)), words);

  emit_event(kEventTarget, EventLevel::Debug, "assembled point-to-point exchange", [&] {
    return std::vector<EventField>{{"sender_logical", fmt::to_string(sender)},
                                   {"receiver_logical", fmt::to_string(receiver)},
                                   {"count", fmt::to_string(words)}};
  });
  return exchange;
}

ExchangeResult<MulticastExchange> Topology::multicast(uint16_t sender,
                                                      std::span<const uint16_t> receivers,
                                                      uint32_t words,
                                                      uint32_t schedule_offset) const {
  if (!count_in_range(words)) return std::unexpected(ExchangeError::count(words));
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender))
    return std::unexpected(ExchangeError::receiver_set());
  for (uint16_t receiver : receivers) {
    if (!contains(receiver)) return std::unexpected(ExchangeError::receiver_set());
  }
  if (has_repeat(receivers)) return std::unexpected(ExchangeError::receiver_set());

  const uint16_t s = physical_tiles_[sender];
  int32_t earliest = std::numeric_limits<int32_t>::max();
  for (uint16_t receiver : receivers)
    earliest = std::min(earliest, time_to_mux(s, physical_tiles_[receiver]));
  // The send starts late enough that no receiver would need its source before cycle 0.
  const uint32_t lead = earliest < 0 ? static_cast<uint32_t>(-earliest) : 0;
  if (lead > std::numeric_limits<uint32_t>::max() - schedule_offset ||
      schedule_offset + lead >= kCycleLimit)
    return schedule_error("multicast start cycle");
  const uint32_t start = schedule_offset + lead;

  const uint8_t control =
      receivers.size() == 1 ? direction(s, physical_tiles_[receivers[0]]) : uint8_t{3};
  // A sender row never lasts fewer than 6 cycles.
  const uint32_t tail = start + words < 6 ? 6 - start - words : 0;

  MulticastExchange exchange;
  exchange.sender_row = sender_row(start, words, control, tail);
  exchange.receiver_rows.reserve(receivers.size());
  const uint32_t source_value = s & 0x1FFFu;
  for (uint16_t receiver : receivers) {
    const uint16_t r = physical_tiles_[receiver];
    // start >= -earliest, so every arrival is at cycle 0 or later.
    const uint32_t arrival = static_cast<uint32_t>(time_to_mux(s, r) + static_cast<int32_t>(start));
    if (arrival >= kCycleLimit) return schedule_error("multicast receive cycle");
    const std::array<InstructionWord, 8> head =
        receiver_words(source_value, arrival, kMulticastPointerValue,
                       static_cast<uint32_t>(fabric::row(r)), words);
    InstructionRow& row = exchange.receiver_rows.emplace_back();
    std::ranges::copy(head, row.begin());
  }

  emit_event(kEventTarget, EventLevel::Debug, "assembled multicast exchange", [&] {
    return std::vector<EventField>{{"sender_logical", fmt::to_string(sender)},
                                   {"receiver_logical", fmt::format("{}", receivers)},
                                   {"count", fmt::to_string(words)},
                                   {"schedule_offset", fmt::to_string(schedule_offset)}};
  });
  return exchange;
}

ExchangeResult<MulticastExchange> Topology::paired_multicast(uint16_t sender,
                                                             std::span<const uint16_t> receivers,
                                                             uint32_t words) const {
  if (!count_in_range(words) || words < kExplicitWords)
    return std::unexpected(ExchangeError::count(words));
  if (receivers.empty() || receivers.size() % 2 != 0)
    return std::unexpected(ExchangeError::receiver_set());
  const TileMembership listed(receivers);
  if (has_repeat(receivers) || listed.contains(sender))
    return std::unexpected(ExchangeError::receiver_set());
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  const ExchangeResult<uint16_t> sender_partner = paired_logical(sender);
  if (!sender_partner) return std::unexpected(ExchangeError::tile(sender));
  // The partner sends the other half of every item; it cannot also receive.
  if (listed.contains(*sender_partner)) return std::unexpected(ExchangeError::receiver_set());
  for (uint16_t receiver : receivers) {
    if (!contains(receiver)) return std::unexpected(ExchangeError::receiver_set());
    const ExchangeResult<uint16_t> partner = paired_logical(receiver);
    if (!partner || !listed.contains(*partner))
      return std::unexpected(ExchangeError::receiver_set());
  }

  ExchangeResult<MulticastExchange> exchange = multicast(sender, receivers, words, 0);
  if (!exchange) return exchange;
  const uint16_t s = physical_tiles_[sender];
  const uint8_t control =
      receivers.size() == 2 ? static_cast<uint8_t>(4 | direction(s, physical_tiles_[receivers[0]]))
                            : uint8_t{7};
  VEXA_TRY_VOID(set_sender_control(exchange->sender_row, control));

  internal_assert(!receivers.empty(), "paired multicast has receivers");
  int32_t earliest = std::numeric_limits<int32_t>::max();
  for (uint16_t receiver : receivers) {
    const uint16_t r = physical_tiles_[receiver];
    earliest = std::min(earliest, std::max(time_to_mux(s, r), time_to_mux(s, r ^ 2)));
  }
  // The multicast's own receiver rows are replaced in place: the vector is
  // already sized and reserved for the receivers.
  EncoderState scratch;
  for (size_t i = 0; i < receivers.size(); ++i) {
    VEXA_TRY(exchange->receiver_rows[i],
             paired_receiver_row(sender, receivers[i], words, earliest, scratch));
  }
  return exchange;
}

ExchangeResult<InstructionRow> Topology::paired_receiver_row(uint16_t sender, uint16_t receiver,
                                                             uint32_t words,
                                                             int32_t earliest) const {
  EncoderState scratch;
  return paired_receiver_row(sender, receiver, words, earliest, scratch);
}

ExchangeResult<InstructionRow> Topology::paired_receiver_row(uint16_t sender, uint16_t receiver,
                                                             uint32_t words, int32_t earliest,
                                                             EncoderState& scratch) const {
  if (!contains(sender)) return std::unexpected(ExchangeError::tile(sender));
  if (!contains(receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const uint16_t s = physical_tiles_[sender];
  const uint16_t r = physical_tiles_[receiver];
  const int32_t near = time_to_mux(s, r);
  const int32_t far = time_to_mux(s, r ^ 2);
  // Both tiles of the pair wait for the later one; every receiver of the
  // transfer is moved so that the earliest selects its source at cycle 1 or later.
  const int64_t pad = std::max<int64_t>(0, int64_t{1} - earliest);
  const int64_t arrival = int64_t{std::max(near, far)} + pad;
  if (arrival < 0) return schedule_error("paired source timing");

  PlannedControls planned;
  const size_t count =
      plan_paired_controls(s, r, near < far, static_cast<uint64_t>(arrival), words, planned);
  const std::span<PlannedControl> timed(planned.data(), count);
  VEXA_TRY_VOID(order_planned_controls(timed));
  const uint64_t last = timed[count - 1].time;
  if (last > 0xFFFFFFF8u) return schedule_error("paired receive horizon overflow");
  const uint32_t horizon = static_cast<uint32_t>(last) + kPairedRowTail;

  std::array<ReceiveEvent, 5> events;
  for (size_t i = 0; i < count; ++i) {
    events[i] = timed[i].event;
    events[i].time = static_cast<uint32_t>(timed[i].time);
  }
  // A reused scratch keeps its storage, so that it encodes without allocating.
  scratch.word_base = 0;
  scratch.words.clear();
  scratch.words.push_back(kPhaseEntrySync);
  scratch.checkpoints.clear();
  scratch.cursor = 0;
  VEXA_TRY_VOID(append_receive_events_record(
      scratch, std::span<const ReceiveEvent>(events.data(), count), horizon, false, {}));
  scratch.words.push_back(kReturnWord);
  InstructionRow row{};
  if (scratch.words.size() > row.size()) return schedule_error("paired receive row capacity");
  std::ranges::copy(scratch.words, row.begin());
  return row;
}

}  // namespace vexa
