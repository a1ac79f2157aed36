/*
 * Builds the finished HTML page by copying a template and replacing its two placeholders, one with
 * the JSON data and one with the title. Each value is escaped for its place: the JSON writer
 * handles the script data, html_escape the title.
 */
#include "timeline/timeline_page.h"

#include <fmt/format.h>

#include "support/fatal.h"
#include "timeline/timeline_json.h"

namespace vexa {
namespace {

// Replaces the one occurrence of `placeholder` in `page`.
void fill(std::string& page, std::string_view placeholder, std::string_view value) {
  const size_t at = page.find(placeholder);
  // A missing placeholder is a mistake in the built-in template, not in user input, hence an
  // assertion.
  internal_assert(at != std::string::npos, "page placeholder present");
  page.replace(at, placeholder.size(), value);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the '&' of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string timeline_page(const PhaseTimeline& timeline) {
  std::string page(kTimelinePageTemplate);
  // The data goes in first: the title text could itself contain "@DATA@".
  fill(page, "@DATA@", timeline_json(timeline));
  fill(page, "@TITLE@",
       html_escape(fmt::format("Exchange phase {} \u2014 {}", timeline.phase, timeline.snapshot)));
  return page;
}

}  // namespace vexa
