// The --version text every program prints: its name, the version, the commit
// and whether the tree was dirty, as the last build recorded them.

#include "app/version.h"

#include <regex>

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Version, NamesTheProgramTheCommitAndTheTreeState) {
  const SourceState state = source_state();
  const std::string text = version_text("vexa-x");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(vexa-x 0\.1\.0 \(commit ([0-9a-f]{12}(, dirty)?|unknown)\))")))
      << text;
  if (!state.commit) {
    EXPECT_EQ(text, "vexa-x 0.1.0 (commit unknown)");
    EXPECT_EQ(state.changes, SourceChanges::Unknown);
    return;
  }
  EXPECT_EQ(state.commit->size(), 40u);
  const std::string expected = "vexa-x 0.1.0 (commit " + state.commit->substr(0, 12) +
                               (state.changes == SourceChanges::Dirty ? ", dirty)" : ")");
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace vexa
