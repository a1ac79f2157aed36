#pragma once
// The two controls one PicPair send carries.

#include "exchange/receive_event.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// The PIC and the XPIC event of a simultaneous pair.
struct PicPairControls {
  /// The event of kind 4..=6.
  const ReceiveEvent* pic = nullptr;
  /// The event of kind 0..=3.
  const ReceiveEvent* xpic = nullptr;
};

/// Identifies which of `a` and `b` is the PIC control (kind > 3) and which the
/// XPIC control (kind <= 3); both must take effect in the same cycle.
[[nodiscard]] inline ExchangeResult<PicPairControls> identify_pic_pair(const ReceiveEvent& a,
                                                                       const ReceiveEvent& b) {
  const bool a_xpic = is_xpic_kind(a.kind());
  const bool b_xpic = is_xpic_kind(b.kind());
  if (a_xpic && b_xpic) return schedule_error("SENDPICP PIC control");
  if (!a_xpic && !b_xpic) return schedule_error("SENDPICP XPIC control");
  if (a.time != b.time) return schedule_error("SENDPICP event time");
  if (a_xpic) return PicPairControls{&b, &a};
  return PicPairControls{&a, &b};
}

}  // namespace vexa
