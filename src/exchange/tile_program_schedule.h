#pragma once
// One tile's part of a phase program while transfers are placed: its sender
// rows and receive events, what its previous receive left behind, its horizon
// and its incrementally encoded program.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exchange/encoded_schedule.h"
#include "exchange/encoder_state.h"
#include "exchange/last_receive.h"
#include "exchange/program_assembly.h"
#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// The schedule of one tile. Copying it copies the lists and shares the
/// encodings (neither copy changes an encoding the other holds).
struct TileProgramSchedule {
  /// Sender rows sorted by offset; payload intervals never overlap.
  std::vector<ScheduledSenderRow> sender_rows;
  /// Receive events sorted by time; new events go after existing ones of the same time.
  std::vector<ReceiveEvent> receive_events;
  /// The encoding of the current lists once computed (null: not yet). Filled
  /// by `encoded()`, which may run on a const schedule. Never changed while
  /// anything else holds it: a committed change extends it in place only
  /// when this schedule holds the only reference, and copies it otherwise.
  mutable std::shared_ptr<EncodedSchedule> encoding;
  /// An earlier encoding to resume from, with the unchanged list prefixes;
  /// dropped once an encoding of the current lists is cached (it is then of
  /// no further use, and would keep the earlier chunks alive).
  mutable std::optional<PreviousEncoding> previous;
  /// What the tile's previous receive left behind (none before its first receive).
  std::optional<LastReceive> last_receive;
  /// The tile may not start a send before this cycle.
  uint32_t busy_until = 0;
  /// The tile program's last cycle; never decreases.
  uint32_t horizon = 0;

  /// The encoding of the current lists: computed on first use (resuming from
  /// `previous`), then cached. A failure leaves the cache empty.
  [[nodiscard]] ExchangeResult<std::shared_ptr<const EncodedSchedule>> encoded() const;

  /// As `encoded()`, encoding through `scratch` (its contents are replaced),
  /// so that a caller encoding many tiles allocates its storage once.
  [[nodiscard]] ExchangeResult<std::shared_ptr<const EncodedSchedule>> encoded(
      EncoderState& scratch) const;

  /// The program words of the current lists: those of the cached encoding,
  /// or else encoded through `scratch` (resuming from `previous`) without
  /// building or caching an encoding. For a program wanted once, whose
  /// encoding no later change resumes from. Fails as `encoded(scratch)`.
  [[nodiscard]] ExchangeResult<std::vector<InstructionWord>> program_words(
      EncoderState& scratch) const;

  /// Whether the current lists can be encoded: `encoded(scratch)`'s failure,
  /// if any, without building or caching the encoding (for a check whose
  /// encoding is rarely used).
  [[nodiscard]] ExchangeResult<void> encodable(EncoderState& scratch) const;

  /// What an encoding of the lists changed from the current ones resumes
  /// from: the cached encoding, or else the previous one, with the first
  /// `unchanged_rows` rows and `unchanged_events` events of the current lists
  /// kept by the change.
  [[nodiscard]] EncodingBase encoding_base(size_t unchanged_rows, size_t unchanged_events) const;

  /// The encoding a change of the lists resumes from: the cached one, else
  /// the previous one (null: none). `encoding_base()` describes it.
  [[nodiscard]] std::shared_ptr<const EncodedSchedule> resumable_encoding() const;

  /// Caches the encoding of the current lists that `encode_program_tail`
  /// made from `base` (the tile's `resumable_encoding()` before its lists
  /// changed): `base` cut to `resume` and extended by `tail`, in place when
  /// nothing else shares its chunks. Drops the previous encoding.
  void install_encoding(std::shared_ptr<const EncodedSchedule> base, ResumePoint resume,
                        const EncoderState& tail);

  /// Call before changing the lists: the cached encoding, if any, becomes the
  /// previous encoding with every current row and event counted as unchanged.
  /// Then lower the counts to the first row or event inserted or removed.
  void retire_encoding();

  /// Marks rows from `index` on as changed since the previous encoding.
  void lower_unchanged_rows(size_t index);

  /// Marks events from `index` on as changed since the previous encoding.
  void lower_unchanged_events(size_t index);
};

}  // namespace vexa
