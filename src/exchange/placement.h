#pragma once
// One placement of a transfer into a phase's exchange program, as a value:
// the transfer, its offset and timing there, and the tile changes committing
// it makes. The phase program builder makes placements and commits them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/encoded_schedule.h"
#include "exchange/encoder_state.h"
#include "exchange/last_receive.h"
#include "exchange/program_assembly.h"
#include "exchange/receive_event.h"
#include "exchange/scheduled_sender_row.h"
#include "exchange/transfer_rows.h"
#include "support/small_vector.h"

namespace vexa {

class PhaseProgramBuilder;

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

}  // namespace vexa
