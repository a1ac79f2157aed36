#pragma once
// The exchange program of one phase while transfers are placed into it one by
// one: per tile the sender rows, receive events and incremental encoding.
// A placement is a value: searched for (where a transfer can start at the
// earliest, and its timing there), then committed while the tiles are still
// those it was searched on; finally every tile is encoded and checked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "exchange/placement.h"
#include "exchange/receive_timing_cache.h"
#include "exchange/row_timing.h"
#include "exchange/sender_timing_cache.h"
#include "exchange/tile_marks.h"
#include "exchange/tile_program_schedule.h"
#include "exchange/validation_budget.h"
#include "fabric/exchange_error.h"

namespace vexa {

/// Every tile's finished program.
struct FinishedPhase {
  /// One program per tile; none for a tile whose horizon is 0.
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  /// Every tile's horizon.
  std::vector<uint32_t> tile_horizons;
  /// The largest tile horizon.
  uint32_t horizon = 0;
};

/// What fitting one receiver from a start found: the earliest offset >= `from`
/// at which it fits is `fit`, so from any start in [from, fit] it is `fit`
/// again (the tiles unchanged).
struct ReceiverFit {
  /// The start fitted from.
  uint32_t from = 0;
  /// The earliest fitting offset from there.
  uint32_t fit = 0;
  /// Whether the receiver has been fitted in this search.
  bool known = false;
};

/// The phase program builder. Copies share the validation budget they were
/// built with. Searching reuses the builder's scratch storage (and caches
/// tile encodings), so one builder is used by one thread at a time.
class PhaseProgramBuilder {
 public:
  /// A builder with `tile_count` empty tiles, spending incremental validation
  /// work from `budget` (none: unlimited).
  explicit PhaseProgramBuilder(uint16_t tile_count,
                               std::shared_ptr<ValidationBudget> budget = nullptr);

  /// The placement of the transfer at the earliest offset >= `floor` at which
  /// it fits, timed there. Under `EncodingValidation::Incremental` the search
  /// spends the validation work of the transfer from the budget, prepares the
  /// tile changes and checks every changed tile's encoding, moving on past
  /// offsets whose PicPair sends cannot be aligned. The tiles are unchanged.
  [[nodiscard]] ExchangeResult<Placement> search(const TransferRequest& transfer, uint32_t floor,
                                                 EncodingValidation validation);

  /// `search` from `floor` for the transfer `placement` holds, with its
  /// validation, in its storage. From the offset a search found, on the tiles
  /// it searched, the search would find that placement again at once: it is
  /// given back as it is, the budget spent as the search would spend it.
  [[nodiscard]] ExchangeResult<Placement> search_again(Placement&& placement, uint32_t floor);

  /// The placement of the transfer at `offset`, without a search: its timing
  /// there, its tile changes to be prepared (and its busy tiles checked) when
  /// it is committed. Changes nothing.
  [[nodiscard]] ExchangeResult<Placement> placement_at(const TransferRequest& transfer,
                                                       uint32_t offset);

  /// Installs `placement`, which must have been worked out at the builder's
  /// current generation (an internal error otherwise), preparing its tile
  /// changes first when it holds none. On failure the tiles are unchanged.
  /// The placement's storage is kept for the next search.
  [[nodiscard]] ExchangeResult<void> commit(Placement&& placement);

  /// The phase's horizon so far: the largest tile horizon (0 for no tiles).
  [[nodiscard]] uint32_t horizon() const { return horizon_; }

  /// The tiles' generation: every commit makes a new one, unique in the
  /// process, so copies of a builder share it exactly while they hold the
  /// same tiles.
  [[nodiscard]] uint64_t generation() const { return generation_; }

  /// Encodes every tile and checks each program against its schedule. A
  /// tile's cached encoding gives its words; no new encoding is kept.
  [[nodiscard]] ExchangeResult<FinishedPhase> finish() const;

  /// Frees every tile's lists and encodings and the search's scratch, keeping
  /// the horizon: for a schedule whose programs are finished and kept
  /// elsewhere. Nothing may be placed or finished afterwards, and `tiles()`
  /// is empty.
  void release_tiles();

  /// Gives `tile` room for the events of `receives` ordinary receives at
  /// once: a tile that receives many transfers would otherwise keep room for
  /// up to twice the events it holds. Changes nothing else.
  void reserve_receives(uint16_t tile, size_t receives);

  /// The per-tile schedules (read only).
  [[nodiscard]] const std::vector<TileProgramSchedule>& tiles() const { return tiles_; }

  /// Validation work left, or nothing without a budget.
  [[nodiscard]] std::optional<uint64_t> remaining_budget() const;

 private:
  /// Works out `placement` for the transfer it holds, with its validation,
  /// searching from `floor`: its offset, timing, changes and generation.
  [[nodiscard]] ExchangeResult<void> find(Placement& placement, uint32_t floor);

  /// Steps of the offset search shared by both validations: the earliest
  /// offset >= `start` at which the sender, its busy tiles and every receiver
  /// fit, without encoding anything.
  [[nodiscard]] ExchangeResult<uint32_t> search_offset(const TransferRequest& transfer,
                                                       uint32_t start);

  /// The receiver loop of the search: the earliest offset >= `start` at
  /// which receive row `receiver` of the rows in `receive_timings_`, placed
  /// on `tile`, neither overlaps the tile's previous receive nor collides
  /// with its events or sender rows.
  [[nodiscard]] ExchangeResult<uint32_t> fit_receiver(const TileProgramSchedule& tile,
                                                      size_t receiver, uint32_t items,
                                                      uint32_t start);

  /// Writes the timing of the transfer at `offset` into `timing`, whose lists
  /// keep their storage; on failure `timing` is unspecified.
  [[nodiscard]] ExchangeResult<void> time_at(const TransferRequest& transfer, uint32_t offset,
                                             PhaseTransferTiming& timing);

  /// Fills `changes` with the tile changes placing the transfer at `offset`
  /// would make, each tile encoded at once under
  /// `EncodingValidation::Incremental`. The changes are tried on the tiles in
  /// place and undone again, so the builder's tiles are unchanged afterwards
  /// except for cached encodings of their current lists. On failure
  /// `changes` is left empty.
  [[nodiscard]] ExchangeResult<void> prepare_transfer_at(const TransferRequest& transfer,
                                                         uint32_t offset,
                                                         EncodingValidation validation,
                                                         PreparedSchedules& changes);

  /// The first step of `prepare_transfer_at`: inserts the transfer's sender
  /// row, its payload timed as `send`, on the sender's tile as the first
  /// change of `changes`, left in place.
  [[nodiscard]] ExchangeResult<void> prepare_sender_row(const TransferRequest& transfer,
                                                        const SenderRowTiming& send,
                                                        EncodingValidation validation,
                                                        PreparedSchedules& changes);

  /// The second step of `prepare_transfer_at`: appends every receiver's
  /// window at `offset`, in order, adding to `changes` and leaving the
  /// changes in place.
  [[nodiscard]] ExchangeResult<void> prepare_receivers(const TransferRequest& transfer,
                                                       uint32_t offset,
                                                       EncodingValidation validation,
                                                       PreparedSchedules& changes);

  /// Appends the receive row timed as `timing`, whose window on `tile` at
  /// `offset` is `window`, for `items` items, recording its edits in `change`.
  [[nodiscard]] static ExchangeResult<void> append_receiver_at(
      TileProgramSchedule& tile, TileChange& change, const ReceiveRowTiming& timing,
      const ScheduledReceiverWindow& window, uint32_t items, uint32_t offset,
      EncodingValidation validation);

  /// The checks committing the deferred placement of `transfer` at `offset`
  /// makes before any tile changes, in the order preparing it makes them:
  /// where its sender row goes among the sender's rows, or why it cannot be
  /// placed there. The tiles are unchanged.
  [[nodiscard]] ExchangeResult<size_t> check_transfer_at(const TransferRequest& transfer,
                                                         uint32_t offset);

  /// Makes the placement of `transfer` at `offset`, which
  /// `check_transfer_at` has just accepted (sender row at `sender_slot`), on
  /// the tiles in place, retiring the encodings of the tiles it changes.
  void place_checked_transfer(const TransferRequest& transfer, uint32_t offset, size_t sender_slot);

  /// The validation work of one search for `transfer`: rows + events + 1 of
  /// the sender and of every receiver (all tile indices checked).
  [[nodiscard]] uint64_t validation_work(const TransferRequest& transfer) const;

  /// Takes `work` from the budget when enough remains; always true without one.
  [[nodiscard]] bool spend_budget(uint64_t work) const;

  /// A placement for the next search, in the spare lists where there are.
  [[nodiscard]] Placement take_storage();

  /// Keeps the storage of `placement`, emptied, for the next one.
  void keep_storage(Placement&& placement);

  /// One schedule per logical tile.
  std::vector<TileProgramSchedule> tiles_;
  /// The lists of the last placement committed or refused, for the next.
  Placement spare_;
  /// The receive row timings and windows of the transfer placed last.
  ReceiveTimingCache receive_timings_;
  /// The sender row timing of the transfer placed last.
  SenderTimingCache sender_timings_;
  /// Per receiver of the offset search under way: the start it was last
  /// fitted from and the offset found.
  std::vector<ReceiverFit> receiver_fits_;
  /// The receivers seen so far while a transfer's receives are checked.
  TileMarks receiver_marks_;
  /// Validation work left, shared by copies; null without a budget.
  std::shared_ptr<ValidationBudget> budget_;
  /// The largest tile horizon: horizons never decrease, so it is kept as
  /// they grow instead of being searched for.
  uint32_t horizon_ = 0;
  /// The tiles' generation.
  uint64_t generation_ = 0;
};

}  // namespace vexa
