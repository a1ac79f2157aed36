/*
 * Recycles the memory of placements and their tile changes. Clearing drops a change's shared base
 * encoding at once, but its lists are emptied only when add() hands the slot out again.
 */
#include "exchange/placement.h"

namespace vexa {

// ---- Prepared changes ----------------------------------------------------------

TileChange& PreparedSchedules::add() {
  // With three stored changes and size_ at 1, the second slot is reused; only a full vector grows,
  // which may move earlier changes unless reserve() made room.
  if (size_ == changes_.size()) {
    ++size_;
    return changes_.emplace_back();
  }
  // The storage of a cleared change, holding no edits and no encoding.
  TileChange& change = changes_[size_++];
  change.edits.clear();
  change.encoding = ChangeEncoding::None;
  change.resume = {};
  change.tail.word_base = 0;
  change.tail.words.clear();
  change.tail.cursor = 0;
  change.tail.checkpoints.clear();
  return change;
}

void PreparedSchedules::clear() {
  // Slots past size_ already have a null base, which is why add() need not reset it.
  for (size_t i = 0; i < size_; ++i) changes_[i].base.reset();
  size_ = 0;
}

// ---- Placements -----------------------------------------------------------------

void TransferCopy::assign(const TransferRequest& transfer) {
  sender = transfer.sender;
  busy_tiles.assign(transfer.busy_tiles.begin(), transfer.busy_tiles.end());
  receivers.assign(transfer.receivers.begin(), transfer.receivers.end());
  rows.sender_row = transfer.rows.sender_row;
  rows.receiver_rows.assign(transfer.rows.receiver_rows.begin(), transfer.rows.receiver_rows.end());
  items = transfer.items;
}

TransferRequest TransferCopy::request() const {
  // The spans point into this copy's own vectors, so a later assign() can leave them dangling.
  return {.sender = sender,
          .busy_tiles = busy_tiles,
          .receivers = receivers,
          .rows = rows.view(),
          .items = items};
}

Placement::Placement(const Placement& other)
    : lists_(other.lists_ ? std::make_unique<Lists>(*other.lists_) : nullptr),
      validation_(other.validation_),
      source_(other.source_),
      offset_(other.offset_),
      generation_(other.generation_) {}

Placement& Placement::operator=(const Placement& other) {
  // The copy is complete before the old lists are released, so a failed allocation leaves this
  // placement unchanged.
  if (this != &other) *this = Placement(other);
  return *this;
}

void Placement::clear() {
  if (!lists_) return;
  // The changes hold encodings: released now, not when the storage is reused.
  lists_->changes.clear();
  // The transfer and the timing's scalar fields keep their old values until overwritten.
  lists_->timing.pointers.clear();
  lists_->timing.payload_ready.clear();
  lists_->timing.ends.clear();
}

}  // namespace vexa
