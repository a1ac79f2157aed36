#pragma once
// Small patches and normalisations of instruction rows: the send control and
// source address of a sender row, the destination address of a receiver row,
// the sender of a point-to-point receiver row, and address-free copies of
// programs for comparing their shapes.

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/topology.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"

namespace vexa {

/// Replaces the send control of every send that carries the row's message
/// with `control` (1..=7). The row is unchanged on failure.
[[nodiscard]] ExchangeResult<void> set_sender_control(InstructionRow& row, uint8_t control);

/// Writes the source `address` into the row's first Explicit send, in 8-byte
/// units for a paired send and 4-byte units otherwise. The row is unchanged on
/// failure.
[[nodiscard]] ExchangeResult<void> patch_sender_address(InstructionRow& row, uint32_t address);

/// Writes the destination `address` (4-byte units) into the row's first
/// receive pointer: a PIC control, or the second word of a PicPair send, whose
/// value is not a paired format. The row is unchanged on failure.
[[nodiscard]] ExchangeResult<void> patch_destination_address(InstructionRow& row, uint32_t address);

/// The receiver's instruction row with the sender's physical id written into
/// its source control.
[[nodiscard]] ExchangeResult<InstructionRow> finalize_point_receiver(
    const PointReceiverRow& receiver, uint16_t sender_physical);

/// A copy of `words` with every address cleared, so that programs that differ
/// only in their addresses compare equal.
[[nodiscard]] std::vector<uint32_t> normalized_exchange_address_words(
    std::span<const uint32_t> words);

}  // namespace vexa
