#include "support/utf8_repair.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view repaired;
  };
  const std::string_view fffd = "\xEF\xBF\xBD";
  const std::string two = std::string(fffd) + std::string(fffd);
  const Case cases[] = {
      {"", ""},
      {"plain/path.json", "plain/path.json"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", two},                                         // overlong: no lead takes C0
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong 3-byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x82", fffd},              // cut short at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},  // cut short before ASCII
      {"\xF0\x9F\x98\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\x80\x80", two},  // lone continuation bytes
  };
  for (const Case& c : cases) EXPECT_EQ(repair_utf8(c.bytes), c.repaired) << c.bytes;
}

}  // namespace
}  // namespace vexa
