#include "exchange/phase_program_builder.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "exchange/tile_program_validation.h"
#include "support/checked.h"
#include "support/fatal.h"
#include "support/try.h"

namespace vexa {
namespace {

constexpr uint32_t kMaxCycle = std::numeric_limits<uint32_t>::max();

// A generation no builder has had yet: copies of a builder then share one
// only while they hold the same tiles.
[[nodiscard]] uint64_t new_generation() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- Sorted-list look-ups --------------------------------------------------

// First sender row whose payload ends after `cycle`, searched from `from`,
// the answer for an earlier cycle (payloads never overlap, so the ends are as
// sorted as the offsets): `from` itself while it still ends after `cycle`.
[[nodiscard]] std::vector<ScheduledSenderRow>::const_iterator first_row_ending_after(
    const std::vector<ScheduledSenderRow>& rows,
    std::vector<ScheduledSenderRow>::const_iterator from, uint32_t cycle) {
  if (from == rows.end() || from->end > cycle) return from;
  return std::partition_point(from + 1, rows.end(),
                              [&](const ScheduledSenderRow& r) { return r.end <= cycle; });
}

// First receive event at or after `cycle`, searched from `from`, the answer
// for an earlier cycle.
[[nodiscard]] std::vector<ReceiveEvent>::const_iterator first_event_from(
    const std::vector<ReceiveEvent>& events, std::vector<ReceiveEvent>::const_iterator from,
    uint32_t cycle) {
  if (from == events.end() || from->time >= cycle) return from;
  return std::partition_point(from + 1, events.end(),
                              [&](const ReceiveEvent& e) { return e.time < cycle; });
}

// The look-ups below first try the end of the list: a transfer is most often
// placed after everything its tiles hold.

// First sender row whose payload starts at or after `cycle`.
[[nodiscard]] size_t first_row_starting_from(const std::vector<ScheduledSenderRow>& rows,
                                             uint32_t cycle) {
  if (rows.empty() || rows.back().offset < cycle) return rows.size();
  return static_cast<size_t>(
      std::ranges::partition_point(rows,
                                   [&](const ScheduledSenderRow& r) { return r.offset < cycle; }) -
      rows.begin());
}

// First receive event with time >= cycle.
[[nodiscard]] size_t first_event_from(const std::vector<ReceiveEvent>& events, uint32_t cycle) {
  if (events.empty() || events.back().time < cycle) return events.size();
  return static_cast<size_t>(
      std::ranges::partition_point(events, [&](const ReceiveEvent& e) { return e.time < cycle; }) -
      events.begin());
}

// Position after the last receive event with time <= cycle.
[[nodiscard]] size_t first_event_after(const std::vector<ReceiveEvent>& events, uint32_t cycle) {
  if (events.empty() || events.back().time <= cycle) return events.size();
  return static_cast<size_t>(
      std::ranges::partition_point(events, [&](const ReceiveEvent& e) { return e.time <= cycle; }) -
      events.begin());
}

// ---- Continuing a receive ----------------------------------------------------

// True when appending `window` (of a row timed as `timing`) after the tile's
// previous receive `last` removes the existing event `e`: a merged paired
// format drops the previous format end, and a receive whose source starts as
// the previous data completes replaces the previous teardown.
[[nodiscard]] bool removed_by_continuation(const ReceiveEvent& e, const LastReceive& last,
                                           const ReceiveRowTiming& timing,
                                           const ScheduledReceiverWindow& window) {
  if (window.format_merged && e.kind() == kPairedFormat && last.format_end == e.time) return true;
  if (window.source != last.source_ready || e.time != last.source_ready) return false;
  if (!last.paired && !timing.paired && e.kind() == kTeardown) return true;
  return last.paired && timing.paired && window.format_merged && e.kind() == kPairedTeardown;
}

// True when `window` cannot be placed on `tile`: one of its events shares a
// cycle with a remaining event of the tile that it cannot be issued with, or
// falls on the first cycle of one of the tile's sender rows or the cycle after
// it (where the initial send cannot carry a control).
[[nodiscard]] bool window_conflicts(const TileProgramSchedule& tile, const ReceiveRowTiming& timing,
                                    const ScheduledReceiverWindow& window) {
  const std::vector<ReceiveEvent>& events = tile.receive_events;
  const std::vector<ScheduledSenderRow>& rows = tile.sender_rows;
  if (window.events.empty()) return false;
  // The window's events are sorted by time, so one search for the first of
  // them places both cursors, which then only move forward.
  const uint32_t first = window.events[0].time;
  size_t i = first_event_from(events, first);
  size_t r = first_row_starting_from(rows, first == 0 ? 0 : first - 1);
  for (const ReceiveEvent& e : window.events) {
    while (i < events.size() && events[i].time < e.time) ++i;
    for (size_t k = i; k < events.size() && events[k].time == e.time; ++k) {
      const ReceiveEvent& existing = events[k];
      if (tile.last_receive &&
          removed_by_continuation(existing, *tile.last_receive, timing, window))
        continue;
      if (!simultaneous_pair_allowed(e.kind(), existing.kind())) return true;
    }
    const uint32_t row_from = e.time == 0 ? 0 : e.time - 1;
    while (r < rows.size() && rows[r].offset < row_from) ++r;
    if (r < rows.size() && (rows[r].offset == e.time || uint64_t{rows[r].offset} + 1 == e.time))
      return true;
  }
  return false;
}

// The format value of the paired format start of a row, if it has one.
[[nodiscard]] std::optional<uint32_t> format_start_value(const ReceiveRowTiming& timing) {
  if (!timing.format_start) return std::nullopt;
  for (const ReceiveEvent& e : timing.events) {
    if (e.kind() == kPairedFormat && e.time == *timing.format_start)
      return pic_value(e.word()) & 0x3FFFFu;
  }
  return std::nullopt;
}

// ---- Fitting the sender ---------------------------------------------------------

// Where the offset search looks into the sender's lists: the first sender row
// ending after the send and the first event at or after it. The offset only
// grows, so neither moves back: each look-up starts where the last one
// ended, and the row after an overlapped one is found without a search.
struct SenderCursors {
  std::vector<ScheduledSenderRow>::const_iterator row_from;
  std::vector<ReceiveEvent>::const_iterator event_from;
};

// The earliest offset >= `offset` at which the payload of a send timed as
// `send` (relative to the offset) overlaps none of the sender's rows and has
// no receive event of the sender in its first two cycles.
[[nodiscard]] ExchangeResult<uint32_t> fit_sender(const TileProgramSchedule& sender,
                                                  const SenderRowTiming& send, uint32_t offset,
                                                  SenderCursors& cursors) {
  const std::vector<ScheduledSenderRow>& rows = sender.sender_rows;
  const std::vector<ReceiveEvent>& events = sender.receive_events;
  for (;;) {
    const std::optional<uint32_t> send_start = checked_add(offset, send.payload_start);
    const std::optional<uint32_t> send_end = checked_add(offset, send.payload_end);
    if (!send_start || !send_end) return schedule_error("send offset overflow");
    cursors.row_from = first_row_ending_after(rows, cursors.row_from, *send_start);
    const auto row = cursors.row_from;
    if (row != rows.end() && row->offset < *send_end) {
      if (row->end < send.payload_start) return schedule_error("send offset order");
      offset = row->end - send.payload_start;
      continue;
    }
    cursors.event_from = first_event_from(events, cursors.event_from, *send_start);
    if (cursors.event_from != events.end() &&
        static_cast<uint64_t>(cursors.event_from->time) <= static_cast<uint64_t>(*send_start) + 1) {
      if (offset == kMaxCycle) return schedule_error("send offset overflow");
      ++offset;
      continue;
    }
    return offset;
  }
}

// The offset at which the busy tiles of `transfer`, held from `offset` on,
// are free: the latest of `offset`, their busy-until cycles and the ends of
// their last sender rows.
[[nodiscard]] ExchangeResult<uint32_t> held_by_busy_tiles(
    const std::vector<TileProgramSchedule>& tiles, const TransferRequest& transfer,
    uint32_t offset) {
  uint32_t held = offset;
  for (const uint16_t busy : transfer.busy_tiles) {
    if (busy >= tiles.size()) return std::unexpected(ExchangeError::tile(busy));
    const TileProgramSchedule& tile = tiles[busy];
    held = std::max(held, tile.busy_until);
    if (!tile.sender_rows.empty()) held = std::max(held, tile.sender_rows.back().end);
  }
  return held;
}

// ---- Editing tiles in place ---------------------------------------------------

[[nodiscard]] TileFields fields_of(const TileProgramSchedule& s) {
  return {s.last_receive, s.busy_until, s.horizon};
}

void set_fields(TileProgramSchedule& s, const TileFields& f) {
  s.last_receive = f.last_receive;
  s.busy_until = f.busy_until;
  s.horizon = f.horizon;
}

// Room a tile's lists get when they first grow: a tile receiving from a
// handful of transfers would otherwise reallocate its events at 1, 2, 4, 8
// and 16, and its rows at 1 and 2.
constexpr size_t kFirstEventCapacity = 32;
constexpr size_t kFirstRowCapacity = 4;

template <class T>
void insert_at(std::vector<T>& list, size_t index, const T& value, size_t first_capacity) {
  if (list.size() == list.capacity()) list.reserve(std::max(first_capacity, 2 * list.capacity()));
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), value);
}

template <class T>
void erase_at(std::vector<T>& list, size_t index) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

// Performs one edit on the tile's lists.
void perform(TileProgramSchedule& s, const TileEdit& edit) {
  switch (edit.kind) {
    case TileEdit::Kind::InsertRow:
      insert_at(s.sender_rows, edit.index, edit.row, kFirstRowCapacity);
      return;
    case TileEdit::Kind::InsertEvent:
      insert_at(s.receive_events, edit.index, edit.event, kFirstEventCapacity);
      return;
    case TileEdit::Kind::EraseEvent:
      erase_at(s.receive_events, edit.index);
      return;
  }
}

// Performs one edit and records it in the change: the lists from the edit's
// index on are no longer those the tile's encodings were made for.
void apply_edit(TileProgramSchedule& s, TileChange& change, const TileEdit& edit) {
  perform(s, edit);
  change.edits.push_back(edit);
  if (edit.kind == TileEdit::Kind::InsertRow) {
    change.unchanged_rows = std::min(change.unchanged_rows, edit.index);
  } else {
    change.unchanged_events = std::min(change.unchanged_events, edit.index);
  }
}

// Encodes the tile's changed lists as what they add to its cached (or
// previous) encoding, into the change.
[[nodiscard]] ExchangeResult<void> encode_change(const TileProgramSchedule& s, TileChange& change) {
  change.encoding = ChangeEncoding::None;
  change.base = s.resumable_encoding();
  VEXA_TRY(change.resume,
           encode_program_tail(s.sender_rows, s.receive_events, s.horizon,
                               s.encoding_base(change.unchanged_rows, change.unchanged_events),
                               change.tail));
  change.encoding = ChangeEncoding::Validated;
  return {};
}

// Replays a prepared change on the tile it was prepared for: the validated
// encoding is installed, or else the tile's encoding is retired with the
// unchanged counts of the change.
void replay(TileProgramSchedule& s, TileChange& change) {
  if (change.encoding == ChangeEncoding::Validated) {
    s.install_encoding(std::move(change.base), change.resume, change.tail);
  } else {
    s.retire_encoding();
    s.lower_unchanged_rows(change.unchanged_rows);
    s.lower_unchanged_events(change.unchanged_events);
  }
  for (const TileEdit& edit : change.edits) perform(s, edit);
  set_fields(s, change.after);
}

// Takes a change back: the edits in reverse, then the fields as they were.
void undo(TileProgramSchedule& s, const TileChange& change) {
  for (auto it = change.edits.rbegin(); it != change.edits.rend(); ++it) {
    switch (it->kind) {
      case TileEdit::Kind::InsertRow:
        erase_at(s.sender_rows, it->index);
        break;
      case TileEdit::Kind::InsertEvent:
        erase_at(s.receive_events, it->index);
        break;
      case TileEdit::Kind::EraseEvent:
        insert_at(s.receive_events, it->index, it->event, kFirstEventCapacity);
        break;
    }
  }
  set_fields(s, change.before);
}

// Caches the encoding of the tile's current program, so that the changed
// one resumes from it; a failure only means that it encodes from further
// back. A cached encoding is left alone without copying its pointer.
void encode_ahead(const TileProgramSchedule& tile) {
  if (!tile.encoding) static_cast<void>(tile.encoded());
}

// Starts the change of `tile` from the fields and list sizes it has now.
TileChange& begin_change(std::vector<TileProgramSchedule>& tiles, PreparedSchedules& changes,
                         uint16_t tile) {
  TileChange& change = changes.add();
  change.tile = tile;
  change.before = fields_of(tiles[tile]);
  change.unchanged_rows = tiles[tile].sender_rows.size();
  change.unchanged_events = tiles[tile].receive_events.size();
  return change;
}

// Takes every change back, the last first.
void undo_all(std::vector<TileProgramSchedule>& tiles, const PreparedSchedules& changes) {
  for (size_t k = changes.size(); k-- > 0;) undo(tiles[changes[k].tile], changes[k]);
}

// Whether the window of a row timed as `timing` can follow the tile's
// previous receive: the byte address after its `items` items (none without a
// pointer address), or why not.
[[nodiscard]] ExchangeResult<std::optional<uint32_t>> receiver_appendable(
    const TileProgramSchedule& tile, const ReceiveRowTiming& timing,
    const ScheduledReceiverWindow& window, uint32_t items) {
  std::optional<uint32_t> next_address;
  if (window.pointer_address) {
    const std::optional<uint32_t> bytes = checked_mul(items, timing.paired ? 8 : 4);
    next_address = bytes ? checked_add(*window.pointer_address, *bytes) : std::nullopt;
    if (!next_address) return schedule_error("receive address overflow");
  }
  if (tile.last_receive && (window.source < tile.last_receive->source_ready ||
                            window.pointer < tile.last_receive->payload_ready))
    return schedule_error("overlapping receive streams");
  return next_address;
}

// What a receive timed as `timing`, placed at `offset` in `window`, leaves
// behind for the tile's next receive.
[[nodiscard]] LastReceive left_behind(const ReceiveRowTiming& timing,
                                      const ScheduledReceiverWindow& window,
                                      std::optional<uint32_t> next_address, uint32_t offset) {
  LastReceive last;
  last.format_value = format_start_value(timing);
  if (timing.format_end) {
    // The window has already checked that the placed times fit 32 bits.
    const std::optional<uint32_t> end = checked_add(*timing.format_end, offset);
    internal_assert(end.has_value(), "placed format end fits u32");
    last.format_end = end;
  }
  last.next_address = next_address;
  last.source_ready = window.source_ready;
  last.payload_ready = window.payload_ready;
  last.paired = timing.paired;
  return last;
}

// Where the sender row of a send timed as `send` goes among the tile's rows,
// or why it cannot go there.
[[nodiscard]] ExchangeResult<size_t> sender_row_slot(const TileProgramSchedule& tile,
                                                     const SenderRowTiming& send) {
  const size_t at = first_row_starting_from(tile.sender_rows, send.payload_start);
  if ((at > 0 && tile.sender_rows[at - 1].end > send.payload_start) ||
      (at < tile.sender_rows.size() && tile.sender_rows[at].offset < send.payload_end))
    return schedule_error("overlapping outgoing messages");
  // The initial send cannot carry a control in its first two cycles.
  const size_t event = first_event_from(tile.receive_events, send.payload_start);
  if (event < tile.receive_events.size() &&
      static_cast<uint64_t>(tile.receive_events[event].time) <=
          static_cast<uint64_t>(send.payload_start) + 1)
    return schedule_error("unencodable initial send control");
  return at;
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(uint16_t tile_count,
                                         std::shared_ptr<ValidationBudget> budget)
    : tiles_(tile_count), budget_(std::move(budget)), generation_(new_generation()) {}

void PhaseProgramBuilder::reserve_receives(uint16_t tile, size_t receives) {
  // An ordinary receive sets the source, the pointer and the teardown; a
  // continuation sets fewer, a paired receive more (its list then grows).
  constexpr size_t kEventsPerReceive = 3;
  tiles_.at(tile).receive_events.reserve(kEventsPerReceive * receives);
}

std::optional<uint64_t> PhaseProgramBuilder::remaining_budget() const {
  if (!budget_) return std::nullopt;
  return budget_->remaining();
}

bool PhaseProgramBuilder::spend_budget(uint64_t work) const {
  return !budget_ || budget_->spend(work);
}

void PhaseProgramBuilder::release_tiles() {
  std::vector<TileProgramSchedule>().swap(tiles_);
  spare_ = Placement{};
  receive_timings_ = ReceiveTimingCache{};
  sender_timings_ = SenderTimingCache{};
  std::vector<ReceiverFit>().swap(receiver_fits_);
  receiver_marks_ = TileMarks{};
  generation_ = new_generation();
}

// ---- Timing ----------------------------------------------------------------

ExchangeResult<void> PhaseProgramBuilder::time_at(const TransferRequest& transfer, uint32_t offset,
                                                  PhaseTransferTiming& timing) {
  const std::span<const uint16_t> receivers = transfer.receivers;
  if (receivers.size() != transfer.rows.receiver_rows.size())
    return schedule_error("receiver row count");
  if (transfer.sender >= tiles_.size())
    return std::unexpected(ExchangeError::tile(transfer.sender));
  VEXA_TRY(const SenderRowTiming send, sender_timings_.at(transfer.rows.sender_row, offset));

  receive_timings_.use(transfer.rows.receiver_rows);
  timing.pointers.clear();
  timing.payload_ready.clear();
  timing.ends.clear();
  timing.pointers.reserve(receivers.size());
  timing.payload_ready.reserve(receivers.size());
  timing.ends.reserve(receivers.size());
  timing.sender_payload_start = send.payload_start;
  timing.sender_payload_end = send.payload_end;
  timing.sender_horizon = send.horizon;
  timing.horizon = send.horizon;
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t receiver = receivers[i];
    if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
    VEXA_TRY(const ScheduledReceiverWindow& window,
             receive_timings_.window(i, offset, transfer.items, tiles_[receiver].last_receive));
    timing.pointers.push_back(window.pointer);
    timing.payload_ready.push_back(window.payload_ready);
    timing.ends.push_back(window.end);
    timing.horizon = std::max(timing.horizon, window.end);
  }
  return {};
}

// ---- Preparing a placement ---------------------------------------------------

ExchangeResult<void> PhaseProgramBuilder::append_receiver_at(TileProgramSchedule& tile,
                                                             TileChange& change,
                                                             const ReceiveRowTiming& timing,
                                                             const ScheduledReceiverWindow& window,
                                                             uint32_t items, uint32_t offset,
                                                             EncodingValidation validation) {
  VEXA_TRY(const std::optional<uint32_t> next_address,
           receiver_appendable(tile, timing, window, items));

  const std::vector<ReceiveEvent>& events = tile.receive_events;
  if (tile.last_receive) {
    // The removable events sit at the previous format end or the previous
    // source-ready cycle; only those two cycles are examined.
    const LastReceive last = *tile.last_receive;
    const auto remove_at = [&](uint32_t cycle) {
      size_t i = first_event_from(events, cycle);
      while (i < events.size() && events[i].time == cycle) {
        if (!removed_by_continuation(events[i], last, timing, window)) {
          ++i;
          continue;
        }
        apply_edit(tile, change, {TileEdit::Kind::EraseEvent, i, {}, events[i]});
      }
    };
    if (window.format_merged && last.format_end) remove_at(*last.format_end);
    if (window.source == last.source_ready) remove_at(last.source_ready);
  }
  for (const ReceiveEvent& e : window.events) {
    const size_t at = first_event_after(events, e.time);
    apply_edit(tile, change, {TileEdit::Kind::InsertEvent, at, {}, e});
  }

  tile.horizon = std::max(tile.horizon, window.end);
  tile.last_receive = left_behind(timing, window, next_address, offset);

  if (validation == EncodingValidation::Incremental) return encode_change(tile, change);
  return {};
}

ExchangeResult<void> PhaseProgramBuilder::prepare_transfer_at(const TransferRequest& transfer,
                                                              uint32_t offset,
                                                              EncodingValidation validation,
                                                              PreparedSchedules& changes) {
  const uint16_t sender = transfer.sender;
  changes.clear();
  if (transfer.receivers.size() != transfer.rows.receiver_rows.size())
    return schedule_error("receiver row count");
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  receive_timings_.use(transfer.rows.receiver_rows);
  changes.reserve(transfer.receivers.size() + 1);

  // Encoding the current program first lets the changed one resume from it;
  // a failure here only means that it encodes from further back.
  if (validation == EncodingValidation::Incremental) encode_ahead(tiles_[sender]);
  VEXA_TRY(const SenderRowTiming send, sender_timings_.at(transfer.rows.sender_row, offset));

  // Each change is made on the builder's tile itself and taken back before
  // returning, whether the placement succeeds or not.
  ExchangeResult<void> prepared = prepare_sender_row(transfer, send, validation, changes);
  if (prepared) prepared = prepare_receivers(transfer, offset, validation, changes);
  if (prepared) {
    for (TileChange& change : changes) change.after = fields_of(tiles_[change.tile]);
  }
  undo_all(tiles_, changes);
  if (!prepared) changes.clear();
  return prepared;
}

ExchangeResult<void> PhaseProgramBuilder::prepare_sender_row(const TransferRequest& transfer,
                                                             const SenderRowTiming& send,
                                                             EncodingValidation validation,
                                                             PreparedSchedules& changes) {
  TileProgramSchedule& tile = tiles_[transfer.sender];
  const uint32_t payload_start = send.payload_start;
  const uint32_t payload_end = send.payload_end;
  VEXA_TRY(const size_t at, sender_row_slot(tile, send));
  TileChange& change = begin_change(tiles_, changes, transfer.sender);
  tile.horizon = std::max(tile.horizon, send.horizon);
  apply_edit(
      tile, change,
      {TileEdit::Kind::InsertRow, at, {transfer.rows.sender_row, payload_start, payload_end}, {}});
  if (validation == EncodingValidation::Incremental) return encode_change(tile, change);
  return {};
}

ExchangeResult<void> PhaseProgramBuilder::prepare_receivers(const TransferRequest& transfer,
                                                            uint32_t offset,
                                                            EncodingValidation validation,
                                                            PreparedSchedules& changes) {
  const std::span<const uint16_t> receivers = transfer.receivers;
  receiver_marks_.begin(tiles_.size());
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t receiver = receivers[i];
    // A receiver outside the phase is refused below before any later one
    // could repeat it, so only those inside are marked.
    if (receiver < tiles_.size() && receiver_marks_.mark(receiver))
      return std::unexpected(ExchangeError::duplicate_tile());
    // A loopback receive changes the sender's own change.
    size_t change = 0;
    if (receiver != transfer.sender) {
      if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
      // As for the sender: only a head start for the changed encoding.
      if (validation == EncodingValidation::Incremental) encode_ahead(tiles_[receiver]);
      begin_change(tiles_, changes, receiver);
      change = changes.size() - 1;
    }
    VEXA_TRY(const ReceiveRowTiming& timing, receive_timings_.timing(i));
    VEXA_TRY(const ScheduledReceiverWindow& window,
             receive_timings_.window(i, offset, transfer.items, tiles_[receiver].last_receive));
    VEXA_TRY_VOID(append_receiver_at(tiles_[receiver], changes[change], timing, window,
                                     transfer.items, offset, validation));
  }
  return {};
}

ExchangeResult<size_t> PhaseProgramBuilder::check_transfer_at(const TransferRequest& transfer,
                                                              uint32_t offset) {
  const uint16_t sender = transfer.sender;
  const std::span<const uint16_t> receivers = transfer.receivers;
  if (receivers.size() != transfer.rows.receiver_rows.size())
    return schedule_error("receiver row count");
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  receive_timings_.use(transfer.rows.receiver_rows);
  VEXA_TRY(const SenderRowTiming send, sender_timings_.at(transfer.rows.sender_row, offset));
  VEXA_TRY(const size_t slot, sender_row_slot(tiles_[sender], send));
  // A receive depends on its tile's previous receive only, which neither the
  // sender row nor another receiver's receive changes: each is checked on
  // the tiles as they are.
  receiver_marks_.begin(tiles_.size());
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t receiver = receivers[i];
    if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
    if (receiver_marks_.mark(receiver)) return std::unexpected(ExchangeError::duplicate_tile());
    const TileProgramSchedule& tile = tiles_[receiver];
    VEXA_TRY(const ReceiveRowTiming& timing, receive_timings_.timing(i));
    VEXA_TRY(const ScheduledReceiverWindow& window,
             receive_timings_.window(i, offset, transfer.items, tile.last_receive));
    VEXA_TRY_VOID(receiver_appendable(tile, timing, window, transfer.items));
  }
  return slot;
}

void PhaseProgramBuilder::place_checked_transfer(const TransferRequest& transfer, uint32_t offset,
                                                 size_t sender_slot) {
  // The checks are made and their results cached: a failure here is a fault.
  const auto checked = [](const auto& result) -> const auto& {
    internal_assert(result.has_value(), "a checked placement is made");
    return *result;
  };
  TileProgramSchedule& sender = tiles_[transfer.sender];
  const SenderRowTiming send = checked(sender_timings_.at(transfer.rows.sender_row, offset));
  sender.retire_encoding();
  sender.lower_unchanged_rows(sender_slot);
  sender.horizon = std::max(sender.horizon, send.horizon);
  insert_at(sender.sender_rows, sender_slot,
            {transfer.rows.sender_row, send.payload_start, send.payload_end}, kFirstRowCapacity);
  horizon_ = std::max(horizon_, sender.horizon);

  const std::span<const uint16_t> receivers = transfer.receivers;
  for (size_t i = 0; i < receivers.size(); ++i) {
    TileProgramSchedule& tile = tiles_[receivers[i]];
    const ReceiveRowTiming& timing = checked(receive_timings_.timing(i));
    const ScheduledReceiverWindow& window =
        checked(receive_timings_.window(i, offset, transfer.items, tile.last_receive));
    const std::optional<uint32_t> next_address =
        checked(receiver_appendable(tile, timing, window, transfer.items));
    // A loopback receive finds the sender's encoding retired already.
    tile.retire_encoding();
    std::vector<ReceiveEvent>& events = tile.receive_events;
    if (tile.last_receive) {
      // As `append_receiver_at`: only the previous format end and the
      // previous source-ready cycle can hold removable events.
      const LastReceive last = *tile.last_receive;
      const auto remove_at = [&](uint32_t cycle) {
        size_t at = first_event_from(events, cycle);
        while (at < events.size() && events[at].time == cycle) {
          if (!removed_by_continuation(events[at], last, timing, window)) {
            ++at;
            continue;
          }
          tile.lower_unchanged_events(at);
          erase_at(events, at);
        }
      };
      if (window.format_merged && last.format_end) remove_at(*last.format_end);
      if (window.source == last.source_ready) remove_at(last.source_ready);
    }
    for (const ReceiveEvent& e : window.events) {
      const size_t at = first_event_after(events, e.time);
      tile.lower_unchanged_events(at);
      insert_at(events, at, e, kFirstEventCapacity);
    }
    tile.horizon = std::max(tile.horizon, window.end);
    tile.last_receive = left_behind(timing, window, next_address, offset);
    horizon_ = std::max(horizon_, tile.horizon);
  }
}

// ---- Committing ----------------------------------------------------------------

ExchangeResult<void> PhaseProgramBuilder::commit(Placement&& placement) {
  internal_assert(placement.lists_ != nullptr, "placement committed is not moved from");
  internal_assert(placement.generation_ == generation_,
                  "placement committed to the tiles it was worked out on");
  // The placement's own lists, valid until its storage is kept.
  const TransferRequest transfer = placement.lists_->transfer.request();
  const uint16_t sender = transfer.sender;
  const std::span<const uint16_t> busy_tiles = transfer.busy_tiles;
  const std::span<const uint16_t> receivers = transfer.receivers;
  const auto refuse = [&](const ExchangeError& error) -> ExchangeResult<void> {
    ExchangeResult<void> refused = std::unexpected(error);
    keep_storage(std::move(placement));
    return refused;
  };

  // A placement validated by its search holds its changes already; a
  // deferred one is checked here and made on the tiles in place.
  PreparedSchedules& changes = placement.lists_->changes;
  const bool deferred = placement.validation_ == EncodingValidation::Deferred;
  size_t sender_slot = 0;
  if (deferred) {
    // Room for the changes a validated placement of the transfer would hold,
    // as when deferred commits prepared them: the list then reaches its size
    // early in the first run. Growing it only in the validated run leaves
    // the allocator's freed memory so that a later run peaks 12 MB higher in
    // resident memory on a 32k multicast phase, with the same heap peak.
    changes.reserve(transfer.receivers.size() + 1);
    ExchangeResult<size_t> slot = check_transfer_at(transfer, placement.offset_);
    if (!slot) return refuse(slot.error());
    sender_slot = *slot;
  }

  // Every busy tile is checked before any tile changes.
  for (size_t i = 0; i < busy_tiles.size(); ++i) {
    const uint16_t busy = busy_tiles[i];
    const bool prepared_already =
        busy == sender || std::ranges::find(receivers, busy) != receivers.end() ||
        std::ranges::find(busy_tiles.first(i), busy) != busy_tiles.first(i).end();
    if (prepared_already) return refuse(ExchangeError::duplicate_tile());
    if (busy >= tiles_.size()) return refuse(ExchangeError::tile(busy));
  }

  if (deferred) {
    place_checked_transfer(transfer, placement.offset_, sender_slot);
  } else {
    for (TileChange& change : changes) {
      replay(tiles_[change.tile], change);
      horizon_ = std::max(horizon_, tiles_[change.tile].horizon);
    }
  }
  const uint32_t held_until = placement.lists_->timing.horizon;
  for (const uint16_t busy : busy_tiles) {
    TileProgramSchedule& tile = tiles_[busy];
    tile.retire_encoding();
    tile.busy_until = std::max(tile.busy_until, held_until);
    tile.horizon = std::max(tile.horizon, held_until);
    horizon_ = std::max(horizon_, tile.horizon);
  }
  generation_ = new_generation();
  keep_storage(std::move(placement));
  return {};
}

// ---- Placement storage ---------------------------------------------------------

Placement PhaseProgramBuilder::take_storage() {
  Placement placement = std::move(spare_);
  if (!placement.lists_) placement.lists_ = std::make_unique<Placement::Lists>();
  return placement;
}

void PhaseProgramBuilder::keep_storage(Placement&& placement) {
  placement.clear();
  spare_ = std::move(placement);
}

// ---- Searching ----------------------------------------------------------------

ExchangeResult<uint32_t> PhaseProgramBuilder::fit_receiver(const TileProgramSchedule& tile,
                                                           size_t receiver, uint32_t items,
                                                           uint32_t start) {
  VEXA_TRY(const ReceiveRowTiming& timing, receive_timings_.timing(receiver));
  uint32_t offset = start;
  if (tile.last_receive) {
    // Jump straight past the previous receive instead of probing each cycle.
    const LastReceive& last = *tile.last_receive;
    const std::optional<uint32_t> source = timing.source ? timing.source : timing.format_start;
    if (!source) return schedule_error("receive source timing");
    offset = std::max(offset, saturating_sub(last.source_ready, *source));
    if (!last.paired && timing.format_start)
      offset = std::max(offset, saturating_sub(last.payload_ready, *timing.format_start));
    if (!timing.pointer) return schedule_error("receive pointer event");
    offset = std::max(offset, saturating_sub(last.payload_ready, *timing.pointer));
  }
  for (;;) {
    VEXA_TRY(const ScheduledReceiverWindow& window,
             receive_timings_.window(receiver, offset, items, tile.last_receive));
    if (!window_conflicts(tile, timing, window)) return offset;
    if (offset == kMaxCycle) return schedule_error("receive offset overflow");
    ++offset;
  }
}

ExchangeResult<uint32_t> PhaseProgramBuilder::search_offset(const TransferRequest& transfer,
                                                            uint32_t start) {
  if (transfer.receivers.size() != transfer.rows.receiver_rows.size())
    return schedule_error("receiver row count");
  if (transfer.sender >= tiles_.size())
    return std::unexpected(ExchangeError::tile(transfer.sender));
  // The payload's cycles relative to the offset.
  VEXA_TRY(const SenderRowTiming send, sender_timings_.at(transfer.rows.sender_row, 0));
  const TileProgramSchedule& sender = tiles_[transfer.sender];

  // Receive row timings do not depend on the offset: computed on the first
  // pass over the receivers (in order, so failures come in order) and kept
  // for the rest of the placement.
  receive_timings_.use(transfer.rows.receiver_rows);
  receiver_fits_.assign(transfer.receivers.size(), ReceiverFit{});

  SenderCursors cursors{sender.sender_rows.begin(), sender.receive_events.begin()};
  uint32_t offset = start;
  for (;;) {
    offset = std::max(offset, saturating_sub(sender.busy_until, send.payload_start));
    VEXA_TRY(offset, fit_sender(sender, send, offset, cursors));

    // Busy tiles. A raise here must be checked against the sender again.
    VEXA_TRY(const uint32_t held, held_by_busy_tiles(tiles_, transfer, offset));
    if (held != offset) {
      offset = held;
      continue;
    }

    const uint32_t before_receivers = offset;
    const std::span<const uint16_t> receivers = transfer.receivers;
    for (size_t i = 0; i < receivers.size(); ++i) {
      // A receiver fitted before from a start at most this offset, to an
      // offset at least this one, fits there again without a probe.
      ReceiverFit& known = receiver_fits_[i];
      if (known.known && known.from <= offset && offset <= known.fit) {
        offset = known.fit;
        continue;
      }
      const uint16_t receiver = receivers[i];
      if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
      VEXA_TRY(const uint32_t fit, fit_receiver(tiles_[receiver], i, transfer.items, offset));
      known = {.from = offset, .fit = fit, .known = true};
      offset = fit;
    }
    if (offset == before_receivers) return offset;
  }
}

uint64_t PhaseProgramBuilder::validation_work(const TransferRequest& transfer) const {
  const TileProgramSchedule& sender = tiles_[transfer.sender];
  uint64_t work = sender.sender_rows.size() + sender.receive_events.size() + 1;
  for (const uint16_t receiver : transfer.receivers) {
    const TileProgramSchedule& tile = tiles_[receiver];
    work = saturating_add(work, tile.sender_rows.size() + tile.receive_events.size() + 1);
  }
  return work;
}

ExchangeResult<void> PhaseProgramBuilder::find(Placement& placement, uint32_t floor) {
  const TransferRequest transfer = placement.lists_->transfer.request();
  placement.source_ = PlacementSource::Search;
  placement.lists_->changes.clear();
  uint32_t offset = floor;
  for (;;) {
    VEXA_TRY(offset, search_offset(transfer, offset));
    if (placement.validation_ == EncodingValidation::Deferred) break;

    // The search has checked every tile index, so the work can be summed.
    if (!spend_budget(validation_work(transfer)))
      return std::unexpected(ExchangeError::validation_budget_exceeded());
    const ExchangeResult<void> prepared = prepare_transfer_at(
        transfer, offset, EncodingValidation::Incremental, placement.lists_->changes);
    if (prepared) break;
    if (prepared.error().kind != ExchangeError::Kind::InstructionAlignment)
      return std::unexpected(prepared.error());
    // A PicPair send that cannot be aligned here may be one cycle later.
    if (offset == kMaxCycle) return schedule_error("receive offset overflow");
    ++offset;
  }
  placement.offset_ = offset;
  VEXA_TRY_VOID(time_at(transfer, offset, placement.lists_->timing));
  placement.generation_ = generation_;
  return {};
}

ExchangeResult<Placement> PhaseProgramBuilder::search(const TransferRequest& transfer,
                                                      uint32_t floor,
                                                      EncodingValidation validation) {
  Placement placement = take_storage();
  placement.lists_->transfer.assign(transfer);
  placement.validation_ = validation;
  if (ExchangeResult<void> found = find(placement, floor); !found) {
    keep_storage(std::move(placement));
    return std::unexpected(found.error());
  }
  return placement;
}

ExchangeResult<Placement> PhaseProgramBuilder::search_again(Placement&& placement, uint32_t floor) {
  internal_assert(placement.lists_ != nullptr, "placement searched again is not moved from");
  // From the offset it found, on the same tiles, the search finds that
  // offset at once and prepares the same changes; only the budget is spent
  // as that search would spend it.
  const bool same_search = placement.source_ == PlacementSource::Search &&
                           placement.generation_ == generation_ && placement.offset_ == floor;
  if (same_search) {
    if (placement.validation_ == EncodingValidation::Deferred ||
        spend_budget(validation_work(placement.lists_->transfer.request())))
      return std::move(placement);
    keep_storage(std::move(placement));
    return std::unexpected(ExchangeError::validation_budget_exceeded());
  }
  if (ExchangeResult<void> found = find(placement, floor); !found) {
    keep_storage(std::move(placement));
    return std::unexpected(found.error());
  }
  return std::move(placement);
}

ExchangeResult<Placement> PhaseProgramBuilder::placement_at(const TransferRequest& transfer,
                                                            uint32_t offset) {
  Placement placement = take_storage();
  if (ExchangeResult<void> timed = time_at(transfer, offset, placement.lists_->timing); !timed) {
    keep_storage(std::move(placement));
    return std::unexpected(timed.error());
  }
  placement.lists_->transfer.assign(transfer);
  placement.validation_ = EncodingValidation::Deferred;
  placement.source_ = PlacementSource::Offset;
  placement.offset_ = offset;
  placement.generation_ = generation_;
  return placement;
}

// ---- Finishing ------------------------------------------------------------------

ExchangeResult<FinishedPhase> PhaseProgramBuilder::finish() const {
  FinishedPhase phase;
  // One checker and one encoder state for every tile: their storage grows to
  // the largest program once.
  TileProgramChecker checker;
  EncoderState scratch;
  phase.programs.reserve(tiles_.size());
  phase.tile_horizons.reserve(tiles_.size());
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const TileProgramSchedule& tile = tiles_[i];
    phase.tile_horizons.push_back(tile.horizon);
    phase.horizon = std::max(phase.horizon, tile.horizon);
    if (tile.horizon == 0) {
      phase.programs.emplace_back();
      continue;
    }
    // Nothing resumes from an encoding made here, so none is built or kept.
    VEXA_TRY(std::vector<uint32_t> words, tile.program_words(scratch));
    VEXA_TRY_VOID(checker.check(static_cast<uint16_t>(i), tile, words));
    phase.programs.emplace_back(std::move(words));
  }
  return phase;
}

}  // namespace vexa
