#pragma once
// The self-contained HTML page of a phase timeline: styles, the drawing
// script and the phase data inline, nothing fetched from anywhere.

#include <string>
#include <string_view>

#include "timeline/phase_timeline.h"

namespace vexa {

/// The page with the placeholders "@TITLE@" (HTML text) and "@DATA@" (the
/// JSON object of `timeline_json`); compiled in from timeline_page.html.
extern const std::string_view kTimelinePageTemplate;

/// `text` with '&', '<', '>', '"' and '\'' replaced by character references.
[[nodiscard]] std::string html_escape(std::string_view text);

/// The finished page of `timeline`.
[[nodiscard]] std::string timeline_page(const PhaseTimeline& timeline);

}  // namespace vexa
