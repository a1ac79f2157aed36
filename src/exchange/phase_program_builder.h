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
#include <span>
#include <utility>
#include <vector>

#include "exchange/encoder_state.h"
#include "exchange/program_assembly.h"
#include "exchange/receive_timing_cache.h"
#include "exchange/row_timing.h"
#include "exchange/scheduled_sender_row.h"
#include "exchange/sender_timing_cache.h"
#include "exchange/tile_program_schedule.h"
#include "exchange/transfer_rows.h"
#include "exchange/validation_budget.h"
#include "fabric/exchange_error.h"
#include "fabric/instruction.h"
#include "support/small_vector.h"

namespace vexa {

/// Receivers whose cycles a transfer timing holds without allocating.
inline constexpr size_t kInlineTimedReceivers = 64;

/// One cycle per receiver of a transfer, in receiver order.
using ReceiverCycles = SmallVector<uint32_t, kInlineTimedReceivers>;

/// Exact timing of a transfer placed at an offset (absolute cycles).
struct PhaseTransferTiming {
  /// Per receiver, in receiver order: receive pointer cycle.
  ReceiverCycles pointers;
  /// Per receiver: pointer + item count.
  ReceiverCycles payload_ready;
  /// Per receiver: the receive window's end.
  ReceiverCycles ends;
  /// First cycle of the sender's payload.
  uint32_t sender_payload_start = 0;
  /// Cycle at which the sender's payload ends.
  uint32_t sender_payload_end = 0;
  /// The sender row's Return.
  uint32_t sender_horizon = 0;
  /// Maximum of the sender horizon and every window end.
  uint32_t horizon = 0;
  bool operator==(const PhaseTransferTiming&) const = default;
};

/// The fields of a tile schedule besides its two lists and its encodings.
struct TileFields {
  /// What the tile's previous receive left behind.
  std::optional<LastReceive> last_receive;
  /// The tile may not start a send before this cycle.
  uint32_t busy_until = 0;
  /// The tile program's last cycle.
  uint32_t horizon = 0;
};

/// One edit of a tile's lists: a sender row inserted, or a receive event
/// inserted or erased, at a list index.
struct TileEdit {
  /// What the edit does.
  enum class Kind : uint8_t { InsertRow, InsertEvent, EraseEvent };
  /// The kind of this edit.
  Kind kind = Kind::InsertRow;
  /// Index in the sender rows or receive events at the time of the edit.
  size_t index = 0;
  /// The inserted row (InsertRow).
  ScheduledSenderRow row;
  /// The inserted or erased event (InsertEvent, EraseEvent).
  ReceiveEvent event;
};

/// Edits one tile change holds without allocating: a receive inserts at most
/// the eight events of its row and erases at most two.
inline constexpr size_t kInlineTileEdits = 8;

/// Whether a tile change holds the encoding of the changed lists.
enum class ChangeEncoding : uint8_t {
  /// Not encoded: committing it leaves the tile to be encoded later.
  None,
  /// Encoded and checked: committing it installs `TileChange::tail`.
  Validated,
};

/// What placing a transfer does to one tile: its list edits in order, and its
/// other fields before and after them. Applying the edits to the tile as it
/// was when the change was prepared and then taking `after` gives the new
/// tile schedule, so a prepared placement costs what it changes, not the
/// size of the tile's program. Preparing never touches the tile's encodings:
/// a validated change keeps only what its encoding adds to the tile's.
struct TileChange {
  /// An empty change. User-provided so that a new change is not zeroed
  /// first: most of it is inline storage that is written before it is read.
  TileChange() {}  // NOLINT(modernize-use-equals-default)
  /// The logical tile changed.
  uint16_t tile = 0;
  /// The list edits, in the order they are made.
  SmallVector<TileEdit, kInlineTileEdits> edits;
  /// The other fields before the edits.
  TileFields before;
  /// After the edits.
  TileFields after;
  /// Leading sender rows the edits leave unchanged.
  size_t unchanged_rows = 0;
  /// Leading receive events the edits leave unchanged.
  size_t unchanged_events = 0;
  /// Whether `resume` and `tail` hold the changed lists' encoding.
  ChangeEncoding encoding = ChangeEncoding::None;
  /// The encoding the validated one resumed from (the tile's cached, else
  /// previous, encoding), kept alive until the change is committed or dropped.
  std::shared_ptr<const EncodedSchedule> base;
  /// Where the validated encoding leaves `base`.
  ResumePoint resume;
  /// The validated encoding's words and checkpoints after `resume`.
  EncoderState tail;
};

/// The changes committing one placement would make, sender first, then the
/// receivers in order of first appearance. Cleared changes keep their lists'
/// storage for the next placement, which then prepares its changes without
/// allocating for them.
class PreparedSchedules {
 public:
  /// No changes.
  PreparedSchedules() = default;
  /// A copy of the changes and their kept storage.
  PreparedSchedules(const PreparedSchedules&) = default;
  /// As the copy constructor.
  PreparedSchedules& operator=(const PreparedSchedules&) = default;
  /// Takes the changes and kept storage of `other`, which is left empty.
  PreparedSchedules(PreparedSchedules&& other) noexcept
      : changes_(std::move(other.changes_)), size_(std::exchange(other.size_, 0)) {}
  /// As the move constructor.
  PreparedSchedules& operator=(PreparedSchedules&& other) noexcept {
    changes_ = std::move(other.changes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~PreparedSchedules() = default;

  /// A new change without edits or encoding, in storage kept from a cleared
  /// one where there is; its tile, counts and fields are the caller's to set.
  TileChange& add();
  /// Drops every change; the encodings they hold are released now.
  void clear();

  /// Room for `count` changes without moving them.
  void reserve(size_t count) { changes_.reserve(count); }

  /// Number of changes.
  [[nodiscard]] size_t size() const { return size_; }
  /// Change i (i < size()).
  [[nodiscard]] TileChange& operator[](size_t i) { return changes_[i]; }
  /// Change i (i < size()).
  [[nodiscard]] const TileChange& operator[](size_t i) const { return changes_[i]; }
  /// The first change.
  [[nodiscard]] TileChange* begin() { return changes_.data(); }
  /// Past the last change.
  [[nodiscard]] TileChange* end() { return changes_.data() + size_; }
  /// The first change.
  [[nodiscard]] const TileChange* begin() const { return changes_.data(); }
  /// Past the last change.
  [[nodiscard]] const TileChange* end() const { return changes_.data() + size_; }

 private:
  std::vector<TileChange> changes_;  // the first `size_` are in use
  size_t size_ = 0;
};

/// Every tile's finished program.
struct FinishedPhase {
  /// One program per tile; none for a tile whose horizon is 0.
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  /// Every tile's horizon.
  std::vector<uint32_t> tile_horizons;
  /// The largest tile horizon.
  uint32_t horizon = 0;
};

/// Whether preparing a placement encodes the tiles it changes.
enum class EncodingValidation : uint8_t {
  /// The tiles are encoded and checked only when the phase is finished.
  Deferred,
  /// Every changed tile is encoded and checked as the placement is prepared.
  Incremental,
};

/// One transfer as the builder places it. Its spans and rows must outlive the
/// call it is passed to.
struct TransferRequest {
  /// The sending tile.
  uint16_t sender = 0;
  /// Tiles the transfer keeps busy besides its sender and receivers (a paired
  /// send's partner); timing ignores them.
  std::span<const uint16_t> busy_tiles;
  /// The receiving tiles, paired with `rows.receiver_rows` by position.
  std::span<const uint16_t> receivers;
  /// The transfer's rows.
  TransferRowsView rows;
  /// The receivers' item count.
  uint32_t items = 0;
};

/// The lists of a transfer request, held by a placement so that it does not
/// depend on the caller's lists.
struct TransferCopy {
  /// The sending tile.
  uint16_t sender = 0;
  /// The busy tiles, as listed.
  std::vector<uint16_t> busy_tiles;
  /// The receivers, as listed.
  std::vector<uint16_t> receivers;
  /// The transfer's rows.
  TransferRows rows;
  /// The receivers' item count.
  uint32_t items = 0;

  /// Copies `transfer` in, reusing the lists' storage.
  void assign(const TransferRequest& transfer);
  /// The copy as a request, valid while the copy is neither changed nor moved.
  [[nodiscard]] TransferRequest request() const;
};

/// How a placement's offset was chosen.
enum class PlacementSource : uint8_t {
  /// Found by a search: the earliest offset from a floor.
  Search,
  /// Given by the caller.
  Offset,
};

/// Where one transfer goes and what placing it there does, worked out on the
/// builder's tiles as they were at one generation. Only the builder makes
/// one; committing it installs what it holds, and is refused once any other
/// placement has been committed since.
class Placement {
 public:
  /// A copy of `other`, with lists of its own.
  Placement(const Placement& other);
  /// As the copy constructor.
  Placement& operator=(const Placement& other);
  /// Takes the lists of `other`, which holds none afterwards: it may only be
  /// assigned to or destroyed.
  Placement(Placement&& other) noexcept = default;
  /// As the move constructor.
  Placement& operator=(Placement&& other) noexcept = default;
  ~Placement() = default;

  /// The offset of the transfer's rows.
  [[nodiscard]] uint32_t offset() const { return offset_; }
  /// The transfer's timing at `offset()`.
  [[nodiscard]] const PhaseTransferTiming& timing() const { return lists_->timing; }
  /// The transfer placed, as it was asked for.
  [[nodiscard]] const TransferCopy& transfer() const { return lists_->transfer; }
  /// How the changed tiles' encodings are checked.
  [[nodiscard]] EncodingValidation validation() const { return validation_; }
  /// How the offset was chosen.
  [[nodiscard]] PlacementSource source() const { return source_; }
  /// Under incremental validation, the tile changes committing the placement
  /// makes, each encoded and checked; otherwise none, the commit prepares them.
  [[nodiscard]] const PreparedSchedules& changes() const { return lists_->changes; }
  /// The builder's generation the placement was worked out at.
  [[nodiscard]] uint64_t generation() const { return generation_; }

 private:
  friend class PhaseProgramBuilder;

  /// What a placement holds besides its offset: on the heap, so that moving
  /// a placement moves a pointer, and handed by the builder from one
  /// placement to the next with the storage its lists have grown.
  struct Lists {
    /// The transfer placed.
    TransferCopy transfer;
    /// Its timing at the offset.
    PhaseTransferTiming timing;
    /// Its tile changes, under incremental validation.
    PreparedSchedules changes;
  };

  /// A placement without lists: storage for none yet.
  Placement() = default;

  /// Drops what the lists hold, keeping their storage.
  void clear();

  std::unique_ptr<Lists> lists_;
  EncodingValidation validation_ = EncodingValidation::Deferred;
  PlacementSource source_ = PlacementSource::Offset;
  uint32_t offset_ = 0;
  uint64_t generation_ = 0;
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

  /// Appends the receive row timed as `timing`, whose window on `tile` at
  /// `offset` is `window`, for `items` items, recording its edits in `change`.
  [[nodiscard]] static ExchangeResult<void> append_receiver_at(
      TileProgramSchedule& tile, TileChange& change, const ReceiveRowTiming& timing,
      const ScheduledReceiverWindow& window, uint32_t items, uint32_t offset,
      EncodingValidation validation);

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
  /// Validation work left, shared by copies; null without a budget.
  std::shared_ptr<ValidationBudget> budget_;
  /// The largest tile horizon: horizons never decrease, so it is kept as
  /// they grow instead of being searched for.
  uint32_t horizon_ = 0;
  /// The tiles' generation.
  uint64_t generation_ = 0;
};

}  // namespace vexa
