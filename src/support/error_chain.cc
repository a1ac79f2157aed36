/*
 * Renders an error chain as multi-line text, numbering the causes only when there are at least
 * two.
 */
#include "support/error_chain.h"

#include <fmt/format.h>

namespace vexa {
namespace {

// Appends `text` after `first_prefix`, continuing its later lines after
// `continuation` spaces.
void append_indented(std::string& out, const std::string& first_prefix, const std::string& text,
                     size_t continuation) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(continuation, ' ');
  }
}

}  // namespace

std::string ErrorChain::long_form() const {
  std::string out = messages_.front();
  const size_t causes = messages_.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  for (size_t i = 1; i < messages_.size(); ++i) {
    out += '\n';
    if (causes == 1) {
      append_indented(out, "    ", messages_[i], 4);
      continue;
    }
    // Numbers start at 0 for messages_[1]; the prefix "    0: " is seven characters wide, which
    // the continuation indent of 7 matches.
    append_indented(out, fmt::format("{:>5}: ", i - 1), messages_[i], 7);
  }
  return out;
}

}  // namespace vexa
