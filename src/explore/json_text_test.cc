/*
 * Checks json_string against exact expected literals for plain, escaped and ill-formed text.
 */
#include "explore/json_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(JsonText, QuotesEscapesAndRepairs) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The lone FF byte becomes EF BF BD, while the well-formed pair C3 A9 passes through unescaped.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"corpus/a.json", "\"corpus/a.json\""},
      {"say \"hi\"\\now\n", "\"say \\\"hi\\\"\\\\now\\n\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF.json", "\"bad\xEF\xBF\xBD.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_string(c.text), c.json);
  }
}

}  // namespace
}  // namespace vexa
