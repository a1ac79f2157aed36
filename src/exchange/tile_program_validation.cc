#include "exchange/tile_program_validation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/event.h"
#include "support/try.h"

namespace vexa {
namespace {

using TimedControl = TileProgramChecker::TimedControl;
using OutgoingInterval = TileProgramChecker::OutgoingInterval;

[[nodiscard]] std::string render_timed(const TimedControl& timed) {
  return fmt::format("({}, {})", timed.cycle, render_incoming_control(timed.control));
}

[[nodiscard]] std::string render_element(const std::vector<TimedControl>& list, size_t i) {
  // The first difference lies past the end of a list that is a prefix of the other one.
  if (i >= list.size()) return "None";
  return fmt::format("Some({})", render_timed(list[i]));
}

[[nodiscard]] std::string render_window(const std::vector<TimedControl>& list, size_t from,
                                        size_t to) {
  std::string out = "[";
  // `to` is derived from the longer list, so it is cut to the length of this one.
  for (size_t i = from; i < std::min(to, list.size()); ++i) {
    if (i > from) out += ", ";
    out += render_timed(list[i]);
  }
  out += ']';
  return out;
}

void report_control_mismatch(uint16_t tile, const std::vector<TimedControl>& actual,
                             const std::vector<TimedControl>& expected) {
  const size_t common = std::min(actual.size(), expected.size());
  // Only the common length is compared, so neither iterator runs past its list. If no element
  // differs there, `first` equals `common`, the index at which the longer list goes on alone.
  const size_t first = static_cast<size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common),
                    expected.begin())
          .first -
      actual.begin());
  emit_event("vexa_exchange::diagnostic", EventLevel::Debug,
             "encoded incoming controls differ from the phase schedule", [&] {
               // A few elements either side of the first difference.
               const size_t from = first >= 3 ? first - 3 : 0;
               // With 5 actual and 7 expected controls that agree on the first 5, `first` is 5 and
               // the window runs from 2 up to 7: three actual elements are shown and five expected
               // ones.
               const size_t to = std::min(std::max(actual.size(), expected.size()), first + 4);
               return std::vector<EventField>{
                   {"tile", std::to_string(tile)},
                   {"first_mismatch", std::to_string(first)},
                   {"actual_len", std::to_string(actual.size())},
                   {"expected_len", std::to_string(expected.size())},
                   {"actual", render_element(actual, first)},
                   {"expected", render_element(expected, first)},
                   {"actual_window", render_window(actual, from, to)},
                   {"expected_window", render_window(expected, from, to)},
               };
             });
}

// Each row's payload must be covered exactly, without gaps, by the outgoing
// sends that overlap it. Sends come in program order, so their starts and
// ends never decrease and the first overlapping one is found by bisection.
[[nodiscard]] bool rows_covered(std::span<const ScheduledSenderRow> rows,
                                const std::vector<OutgoingInterval>& outgoing) {
  for (const ScheduledSenderRow& row : rows) {
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingInterval& o) { return o.end <= row.offset; });
    // Refuses a row when no send is left, when the next one starts only after the row, or when it
    // does not start exactly at the row's offset. A row of zero length is refused too.
    if (it == outgoing.end() || it->start >= row.end || it->start != row.offset) return false;
    uint32_t reached = it->end;
    for (++it; it != outgoing.end() && it->start < row.end; ++it) {
      // For a row from 112 to 120, sends 112 to 116 and 116 to 120 pass; if the second started at
      // 117 the gap would be found here.
      if (it->start != reached) return false;
      reached = it->end;
    }
    // Catches a last send that stops short of the row's end as well as one that runs beyond it.
    if (reached != row.end) return false;
  }
  return true;
}

// Every outgoing send lies inside some row: among the rows starting at or
// before it, the one reaching furthest must cover its end.
[[nodiscard]] bool outgoing_within_rows(std::span<const ScheduledSenderRow> rows,
                                        const std::vector<OutgoingInterval>& outgoing) {
  size_t next_row = 0;
  std::optional<uint32_t> furthest_end;
  for (const OutgoingInterval& o : outgoing) {
    // Rows are sorted by offset and sends by start, so `next_row` only moves forward and both
    // lists are walked once.
    for (; next_row < rows.size() && rows[next_row].offset <= o.start; ++next_row)
      furthest_end = std::max(furthest_end.value_or(0), rows[next_row].end);
    // With rows 10 to 20 and 30 to 40, a send from 22 to 25 finds a furthest end of 20 and is
    // refused. A send before the first row finds no end at all.
    if (!furthest_end || *furthest_end < o.end) return false;
  }
  return true;
}

// Controls come in program order and events in time order, so both lists
// are usually sorted already: checking costs one pass, sorting many. Equal
// controls are alike in every field, so the order among them cannot matter.
void sort_unless_sorted(std::vector<TimedControl>& controls) {
  if (!std::is_sorted(controls.begin(), controls.end()))
    std::sort(controls.begin(), controls.end());
}

}  // namespace

ExchangeResult<void> TileProgramChecker::check(uint16_t tile, const TileProgramSchedule& schedule,
                                               std::span<const uint32_t> words) {
  if (auto decoded = diagnose_plan_program_into(words, std::nullopt, decoded_); !decoded)
    return decoded;
  if (decoded_.horizon != schedule.horizon) return schedule_error("encoded tile horizon mismatch");
  // The loop that collects controls and sends skips every other operation, so an unknown
  // instruction has to be refused here or it would pass unnoticed.
  for (const DecodedPlanInstruction& instruction : decoded_.instructions) {
    if (std::holds_alternative<PlanOperation::Unknown>(instruction.operation.value))
      return schedule_error("unknown encoded exchange instruction");
  }

  std::vector<TimedControl>& actual = actual_;
  std::vector<OutgoingInterval>& outgoing = outgoing_;
  // Clearing keeps the capacity, which is what lets later programs reuse the storage.
  actual.clear();
  outgoing.clear();
  for (const DecodedPlanInstruction& instruction : decoded_.instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation.value)) {
      // A control instruction of its own takes effect when it ends: one running from cycle 20 to
      // 25 is recorded at 25, while a control carried by a send issued at 20 is recorded at 21.
      actual.push_back({instruction.end, *control});
      continue;
    }
    // A send can feed both lists. Its controls are recorded even if it is receive-only, but it
    // adds an interval only when its send control is absent or nonzero.
    const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value);
    if (send == nullptr) continue;
    // The controls a send carries take effect one cycle after it is issued.
    for (const IncomingControl& control : send->controls)
      actual.push_back({instruction.start + 1, control});
    // Send control 0 marks a receive-only PicPair send.
    if (!send->send_control || *send->send_control != 0)
      outgoing.push_back({instruction.start, instruction.end, send->encoding});
  }
  // The two controls of a PicPair send share a cycle, and so may several events. Sorting both
  // lists by cycle, stream and value keeps the order within a cycle from counting as a difference.
  sort_unless_sorted(actual);

  std::vector<TimedControl>& expected = expected_;
  expected.clear();
  expected.reserve(schedule.receive_events.size());
  for (const ReceiveEvent& event : schedule.receive_events) {
    // Only the low 14 bits (XPIC) or 19 bits (PIC) of the word are compared, as the cycle comes
    // from `event.time`. These widths still include the paired marks, bit 13 and bit 18.
    if (is_xpic_kind(event.kind()))
      expected.push_back({event.time, {IncomingControlStream::Xpic, event.word() & 0x3FFFu}});
    else
      expected.push_back({event.time, {IncomingControlStream::Pic, event.word() & 0x7FFFFu}});
  }
  sort_unless_sorted(expected);

  // Lengths count too, so a control that is dropped, doubled or moved by one cycle fails.
  if (actual != expected) {
    report_control_mismatch(tile, actual, expected);
    return schedule_error("encoded incoming-control mismatch");
  }
  if (!rows_covered(schedule.sender_rows, outgoing))
    return schedule_error("encoded sender interval mismatch");
  // `rows_covered` looks only at sends overlapping a row; this opposite direction finds those
  // issued in the gaps between rows.
  if (!outgoing_within_rows(schedule.sender_rows, outgoing))
    return schedule_error("unexpected encoded outgoing interval");
  return {};
}

ExchangeResult<PlanProgramDiagnostic> validate_tile_program(uint16_t tile,
                                                            const TileProgramSchedule& schedule,
                                                            std::span<const uint32_t> words) {
  TileProgramChecker checker;
  VEXA_TRY_VOID(checker.check(tile, schedule, words));
  return checker.decoded();
}

}  // namespace vexa
