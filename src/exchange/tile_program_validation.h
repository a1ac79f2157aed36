#pragma once
// The check of a finished tile program against the schedule it was built
// from: decoded again, it must reach the tile's horizon, drive exactly the
// scheduled incoming controls at their cycles, and send exactly during the
// scheduled payload intervals.

#include <cstdint>
#include <span>
#include <vector>

#include "exchange/tile_program_schedule.h"
#include "fabric/decoder.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// The check of finished tile programs, keeping its working storage from
/// one program to the next, so that checking every tile of a phase
/// allocates only while the storage grows to the largest program.
class TileProgramChecker {
 public:
  /// Decodes `words` and checks them against `schedule` (of logical tile
  /// `tile`); the first rule violated, if any.
  [[nodiscard]] ExchangeResult<void> check(uint16_t tile, const TileProgramSchedule& schedule,
                                           std::span<const uint32_t> words);

  /// The program decoded by the last check (its first instructions only,
  /// when decoding failed).
  [[nodiscard]] const PlanProgramDiagnostic& decoded() const { return decoded_; }

  /// A control taking effect at a cycle.
  struct TimedControl {
    /// The cycle the control takes effect.
    uint32_t cycle = 0;
    /// The control.
    IncomingControl control;
    /// By cycle, then stream (Pic first), then value.
    auto operator<=>(const TimedControl&) const = default;
  };

  /// A send that puts words on the fabric.
  struct OutgoingInterval {
    /// Issue cycle.
    uint32_t start = 0;
    /// End cycle.
    uint32_t end = 0;
    /// How the send is encoded.
    SendEncoding encoding = SendEncoding::Explicit;
  };

 private:
  PlanProgramDiagnostic decoded_;
  std::vector<TimedControl> actual_;
  std::vector<TimedControl> expected_;
  std::vector<OutgoingInterval> outgoing_;
};

/// Decodes `words` and checks them against `schedule` (of logical tile
/// `tile`); returns the decoded program or the first rule violated.
[[nodiscard]] ExchangeResult<PlanProgramDiagnostic> validate_tile_program(
    uint16_t tile, const TileProgramSchedule& schedule, std::span<const uint32_t> words);

}  // namespace vexa
