# Writes OUTPUT, a C++ file that defines kTimelinePageTemplate as the text of
# INPUT, so the page can be edited and opened as the HTML file it is.
file(READ "${INPUT}" page)
file(WRITE "${OUTPUT}" "// Generated from timeline_page.html; edit that file.
#include \"timeline/timeline_page.h\"

namespace vexa {
extern const std::string_view kTimelinePageTemplate;
const std::string_view kTimelinePageTemplate = R\"timeline_page(${page})timeline_page\";
}  // namespace vexa
")
