/*
 * Serialises a PhaseTimeline into one JSON object in a single pass over one growing string. Header
 * values are written by name, while transfers, rows and activities become flat runs of integers
 * that a reader splits by the field lists in the same object. Those lists, the code arrays and the
 * emitting calls have to change together, since nothing checks that they agree.
 */
#include "timeline/timeline_json.h"

#include <iterator>

#include <fmt/format.h>

namespace vexa {
namespace {

// The page's kind codes, in the order of the "kinds" array.
[[nodiscard]] int kind_code(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return 0;
    case ExchangeActivityKind::Receive:
      return 1;
    case ExchangeActivityKind::PartnerBusy:
      return 2;
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets the compiler
  // warn about a kind not handled above.
  return 0;
}

// Appends `values` as the body of a JSON array: "a,b,c".
template <class Range, class Emit>
void append_joined(std::string& out, const Range& values, Emit emit) {
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ',';
    first = false;
    emit(value);
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Plain char may be signed. Without the cast, bytes of multi-byte UTF-8 characters could be
    // negative, fall below 0x20 and be escaped as control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string timeline_json(const PhaseTimeline& t) {
  std::string out;
  // Always appends at the current end of the string, so it can be mixed with += and reused after
  // the string has grown.
  auto it = std::back_inserter(out);
  // The fingerprint is written as a string because JavaScript numbers hold integers exactly only
  // up to 2^53.
  fmt::format_to(it,
                 "{{\"snapshot\":{},\"selectWidths\":{},\"repeatAware\":{},\"phase\":{},"
                 "\"tileCount\":{},\"transferCount\":{},\"destinationCount\":{},\"strategy\":{},"
                 "\"neighborhoodImprovements\":{},\"rowWords\":{},\"maximumRowWords\":{},"
                 "\"horizon\":{},\"initialHorizon\":{},\"endpointLowerBound\":{},\"reused\":{},"
                 "\"rowFingerprint\":\"{:016x}\",",
                 json_string(t.snapshot), t.select_widths, t.repeat_aware, t.phase, t.tile_count,
                 t.transfer_count, t.destination_count, json_string(t.strategy),
                 t.neighborhood_improvements, t.row_words, t.maximum_row_words, t.horizon,
                 t.initial_horizon, t.endpoint_lower_bound, t.reused, t.row_fingerprint);
  out +=
      "\"kinds\":[\"Send\",\"Receive\",\"PartnerBusy\"],\"widths\":[\"Word32\",\"Paired64\"],"
      "\"transferFields\":[\"source\",\"words\",\"destinations\",\"width\",\"start\",\"finish\","
      "\"critical\"],\"rowFields\":[\"tile\",\"physical\",\"horizon\",\"firstActivity\"],"
      "\"activityFields\":[\"transfer\",\"kind\",\"start\",\"end\",\"memoryEnd\",\"address\"],";

  out += "\"criticalPath\":[";
  append_joined(out, t.critical_path, [&](size_t index) { fmt::format_to(it, "{}", index); });
  out += "],\"transfers\":[";
  // Seven integers per transfer, so transfer i starts at position 7 * i. The numeric value of the
  // width serves as index into "widths".
  append_joined(out, t.transfers, [&](const TimelineTransfer& x) {
    fmt::format_to(it, "{},{},{},{},{},{},{}", x.source, x.words, x.destinations,
                   static_cast<int>(x.width), x.start, x.finish, x.critical ? 1 : 0);
  });
  out += "],\"rows\":[";
  // Counts activities, not integers: rows with 3, 2 and 4 activities get 0, 3 and 5, and the
  // second row's data starts at integer 6 * 3 = 18.
  size_t first_activity = 0;
  append_joined(out, t.rows, [&](const TimelineRow& row) {
    fmt::format_to(it, "{},{},{},{}", row.tile, row.physical, row.horizon, first_activity);
    first_activity += row.activities.size();
  });
  out += "],\"activities\":[";
  // One flag spans all rows, so a comma also separates the last activity of a row from the first
  // of the next.
  bool first = true;
  for (const TimelineRow& row : t.rows) {
    for (const ExchangeActivity& a : row.activities) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(it, "{},{},{},{},{},{}", a.transfer, kind_code(a.kind), a.cycles.start,
                     a.cycles.end, a.memory_end, a.address);
    }
  }
  out += "]}";
  return out;
}

}  // namespace vexa
