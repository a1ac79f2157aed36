#include "app/version.h"

namespace vexa {

// Twelve digits name a commit without ambiguity in any checkout of this size.
constexpr size_t kShortCommit = 12;

std::string version_text(std::string_view program) {
  const SourceState state = source_state();
  std::string text = std::string(program) + " " + kVersion + " (commit ";
  text += state.commit ? state.commit->substr(0, kShortCommit) : "unknown";
  if (state.changes == SourceChanges::Dirty) text += ", dirty";
  return text + ")";
}

}  // namespace vexa
