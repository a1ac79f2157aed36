#include "exchange/tile_program_schedule.h"

#include <algorithm>
#include <utility>

#include "exchange/program_assembly.h"
#include "support/fatal.h"

namespace vexa {

ExchangeResult<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded() const {
  if (encoding) return encoding;
  auto built = build_scheduled_program(sender_rows, receive_events, horizon, previous);
  if (!built) return std::unexpected(built.error());
  internal_assert(encoding == nullptr, "successful encoding was cached");
  encoding = std::make_shared<const EncodedSchedule>(std::move(*built));
  return encoding;
}

void TileProgramSchedule::retire_encoding() {
  // Without a cached encoding the lists may already differ from `previous`;
  // its lowered counts stay as they are.
  if (!encoding) return;
  previous = PreviousEncoding{.encoding = std::move(encoding),
                              .unchanged_rows = sender_rows.size(),
                              .unchanged_events = receive_events.size()};
  encoding = nullptr;
}

void TileProgramSchedule::lower_unchanged_rows(size_t index) {
  if (previous) previous->unchanged_rows = std::min(previous->unchanged_rows, index);
}

void TileProgramSchedule::lower_unchanged_events(size_t index) {
  if (previous) previous->unchanged_events = std::min(previous->unchanged_events, index);
}

}  // namespace vexa
