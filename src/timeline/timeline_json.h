#pragma once
// The page data of a phase timeline as one compact JSON object: header
// numbers, then transfers, rows and activities as flat integer arrays whose
// field names the object lists, so a phase of many thousand transfers stays a
// few megabytes and parses in one call.

#include <string>
#include <string_view>

#include "timeline/phase_timeline.h"

namespace vexa {

/// `text` as a JSON string literal with quotes. Besides quotes, backslashes
/// and control characters, '<', '>' and '&' are escaped too, so the literal can
/// stand inside an HTML script element unchanged.
[[nodiscard]] std::string json_string(std::string_view text);

/// The JSON object the page reads. Per transfer (in index order): source,
/// words, destinations, width code, start, finish, critical (0 or 1). Per row:
/// tile, physical id, tile horizon, index of its first activity. Per activity
/// (rows in order, each in placement order): transfer, kind code (0 Send,
/// 1 Receive, 2 PartnerBusy), start, end, memory end, address.
[[nodiscard]] std::string timeline_json(const PhaseTimeline& timeline);

}  // namespace vexa
