/*
 * Builds an error's display text from its kind and the fields that kind uses, and compares two
 * errors over all their fields.
 */
#include "fabric/exchange_error.h"

#include <cstring>

#include <fmt/format.h>

namespace vexa {

std::string ExchangeError::to_string() const {
  switch (kind) {
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value, kMaximumTransferWords);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    // Both kinds print the same sentence around their phrase, so code that must tell them apart
    // has to look at the kind.
    case Kind::Schedule:
    case Kind::InstructionAlignment:
      return fmt::format("exchange schedule is not encodable: {}", text);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
          "maximum of {} cycles",
          value, maximum);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return {};
}

// The phrases are compared with strcmp because equal texts may be stored at different addresses;
// both pointers must therefore be non-null and null-terminated.
bool ExchangeError::operator==(const ExchangeError& other) const {
  return kind == other.kind && value == other.value && maximum == other.maximum &&
         std::strcmp(text, other.text) == 0;
}

}  // namespace vexa
