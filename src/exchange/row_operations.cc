#include "exchange/row_operations.h"

#include <algorithm>

namespace vexa {
namespace {

constexpr InstructionWord kSendControlMask = 0x7u;
constexpr InstructionWord kOperandMask = 0x3FFFFu << 3;  // bits 3..=20
constexpr InstructionWord kPointerMask = 0x3FFFFu;       // bits 0..=17
constexpr InstructionWord kPicPairFormatBit = 1u << 27;  // PIC value bit 18 of a PicPair send
constexpr InstructionWord kPicValueBit18 = 1u << 18;
constexpr InstructionWord kPicSendCarriesPic = 1u << 19;
// Largest operand of an Explicit send.
constexpr uint32_t kMaximumOperand = 0x3FFFF;
// Largest receive pointer, in 4-byte units.
constexpr uint32_t kMaximumPointer = 0x3FFFF;
// Largest sender physical id a source control can name.
constexpr uint32_t kSourceIdLimit = 8192;

// True for a word that carries the row's outgoing message and so its send control.
[[nodiscard]] bool carries_message(InstructionWord w) {
  switch (classify(w)) {
    case InstructionClass::ExplicitSend:
    case InstructionClass::OffsetSend:
      return true;
    case InstructionClass::PicPairSend:
      return (w & 3u) != 0;
    default:
      return false;
  }
}

}  // namespace

ExchangeResult<void> set_sender_control(InstructionRow& row, uint8_t control) {
  if (control < 1 || control > 7) return schedule_error("send control");
  bool patched = false;
  for (InstructionWord& w : row) {
    if (!carries_message(w)) continue;
    w = (w & ~kSendControlMask) | control;
    patched = true;
  }
  if (!patched) return schedule_error("sender payload");
  return {};
}

ExchangeResult<void> patch_sender_address(InstructionRow& row, uint32_t address) {
  const auto send = std::ranges::find_if(
      row, [](InstructionWord w) { return classify(w) == InstructionClass::ExplicitSend; });
  if (send == row.end()) return std::unexpected(ExchangeError::address(address));
  // A paired send addresses 64-bit items.
  const uint32_t unit = (send_control(*send) & 4u) != 0 ? 8 : 4;
  if (address % unit != 0 || address / unit > kMaximumOperand)
    return std::unexpected(ExchangeError::address(address));
  *send = (*send & ~kOperandMask) | (address / unit) << 3;
  return {};
}

ExchangeResult<void> patch_destination_address(InstructionRow& row, uint32_t address) {
  if (address % 4 != 0 || address / 4 > kMaximumPointer)
    return std::unexpected(ExchangeError::address(address));
  const uint32_t pointer = address / 4;
  for (size_t i = 0; i < row.size(); ++i) {
    InstructionWord& word = row[i];
    switch (classify(word)) {
      case InstructionClass::PicControl:
        // A value with bit 18 set is a paired format, not a pointer.
        if ((word & kPicValueBit18) != 0) break;
        word = pic_control_word(pointer, pic_advance(word));
        return {};
      case InstructionClass::PicPairSend:
        if ((word & kPicPairFormatBit) != 0) {
          ++i;  // its second word holds a paired format
          break;
        }
        if (i + 1 == row.size()) return schedule_error("truncated SENDPICP payload");
        row[i + 1] = (row[i + 1] & ~kPointerMask) | pointer;
        return {};
      default:
        break;
    }
  }
  return std::unexpected(ExchangeError::address(address));
}

ExchangeResult<InstructionRow> finalize_point_receiver(const PointReceiverRow& receiver,
                                                       uint16_t sender_physical) {
  if (receiver.patch_index >= receiver.words.size() || sender_physical >= kSourceIdLimit)
    return schedule_error("point receiver patch index");
  InstructionRow row{};
  std::ranges::copy(receiver.words, row.begin());
  InstructionWord& source = row[receiver.patch_index];
  source = (source & ~0x1FFFu) | sender_physical;
  return row;
}

std::vector<uint32_t> normalized_exchange_address_words(std::span<const uint32_t> words) {
  std::vector<uint32_t> out(words.begin(), words.end());
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t& w = out[i];
    switch (classify(w)) {
      case InstructionClass::PicPairSend: {
        // A receive-only PicPair send (control 0) has no source address.
        if (send_control(w) != 0) w &= ~kOperandMask;
        // The second word always belongs to this send; its PIC value is a
        // receive pointer unless the send sets a paired format.
        if (i + 1 < out.size()) {
          if ((w & kPicPairFormatBit) == 0) out[i + 1] &= ~kPointerMask;
          ++i;
        }
        break;
      }
      case InstructionClass::ExplicitSend:
        w &= ~kOperandMask;
        break;
      case InstructionClass::PicControl:
        if ((w & kPicValueBit18) == 0) w &= ~kPointerMask;
        break;
      case InstructionClass::PicSend:
        if ((w & kPicSendCarriesPic) != 0 && (w & kPicValueBit18) == 0) w &= ~kPointerMask;
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace vexa
