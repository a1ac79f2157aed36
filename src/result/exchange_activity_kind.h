#pragma once
// Which side of a tile a placed transfer occupies.

#include <cstdint>
#include <string_view>

namespace vexa {

/// The role of a tile in one placed transfer.
enum class ExchangeActivityKind : uint8_t {
  Send,         // on the source tile
  Receive,      // on each destination tile
  PartnerBusy,  // on the pair partner of a paired transfer's source
};

/// The kind's name: "Send", "Receive" or "PartnerBusy".
[[nodiscard]] constexpr std::string_view exchange_activity_kind_name(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  return "";
}

}  // namespace vexa
