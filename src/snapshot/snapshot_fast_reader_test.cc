// The fast reader against the exact reader on the same bytes: whenever the
// fast reader takes a text, the exact reader reads an equal snapshot from it,
// and read_snapshot's result, message included, is the exact reader's.

#include "snapshot/snapshot_fast_reader.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"
#include "snapshot/snapshot_bytes.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"
#include "testing/json_suite.h"
#include "testing/snapshot_text.h"

namespace vexa {
namespace {

using W = ExchangeItemWidth;

using testing_support::json_suite_documents;
using testing_support::JsonSuiteDocument;
using testing_support::read_snapshot_text;

// The padded copy is a temporary that lives until the end of this full expression, long enough for
// the parser's raw pointers into it. The returned snapshot holds its own numbers and vectors, so
// nothing refers to the buffer afterwards.
std::optional<ExchangeScheduleSnapshot> read_fast(std::string_view text) {
  return read_snapshot_fast(snapshot_bytes_of(text));
}

// What the fast reader does with a text.
enum class Fast : uint8_t { Takes, GivesWay };

// Checks the two readers on `text` and returns what the fast reader did.
Fast expect_readers_agree(std::string_view text, const std::string& name) {
  // Both readers get the same bytes, but the rule is one-sided: a text the fast reader takes must
  // be taken by the exact reader, while a text it gives way on may be valid or not.
  const std::optional<ExchangeScheduleSnapshot> fast = read_fast(text);
  const SnapshotReadResult exact = read_snapshot_text(text, SnapshotReaders::ExactOnly);
  if (fast) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a snapshot.
    EXPECT_TRUE(exact) << name << ": the fast reader takes what the exact reader rejects: "
                       << exact.error().message;
    // The check above is not fatal, since this function returns a value and the fatal ASSERT
    // macros need a void one. The guard keeps a failed result from being dereferenced.
    if (exact) {
      EXPECT_EQ(*fast, *exact) << name << ": the readers read different snapshots";
    }
  }
  // Runs for every text, taken or not. After the fast reader gives way, the combined read must
  // still end with the same snapshot or the same error as the exact reader alone.
  EXPECT_EQ(read_snapshot_text(text, SnapshotReaders::FastThenExact), exact) << name;
  return fast ? Fast::Takes : Fast::GivesWay;
}

// A snapshot of 4 tiles whose only transfer is `transfer`.
std::string with_transfer(std::string_view transfer) {
  // The transfer is pasted unchecked, so a case can pass an object, an array or a malformed value.
  // The tail closes the transfer list, the phase, the phase list and the root, in that order.
  return R"({"schema_version": 3, "tile_count": 4, "phases": [{"phase": 1, "transfers": [)" +
         std::string(transfer) + "]}]}";
}

// A snapshot of 4 tiles and no phases with `member` as its first member.
std::string with_member(std::string_view member) {
  // The text may hold several members separated by commas, but no comma at its end, because one is
  // added here. Coming first, an unknown member is met while schema_version is still the expected
  // field, and that expectation has to survive the skip.
  return "{" + std::string(member) + R"(, "schema_version": 3, "tile_count": 4, "phases": []})";
}

// A snapshot whose first member is `value` under an unknown key.
std::string under_unknown_key(std::string_view value) {
  return with_member(R"("x": )" + std::string(value));
}

// The text is a std::string rather than a C string because some cases hold NUL bytes, which are
// built with an explicit length: 11 for [3, 4, []] and a NUL is ten characters and one more.
struct EdgeCase {
  std::string name;
  std::string text;
  Fast fast;
};

// The two literals join into one object, with the keys in the order the struct declares its
// fields. That order lets the reader match each key in place without a search.
constexpr std::string_view kTransfer =
    R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], )"
    R"("words": 16, "width": "Word32"})";

// Each case fixes which side of the fast reader's limits a text falls on, beyond the agreement
// that every text must show. Widening or narrowing what the fast reader takes therefore means
// changing the expected side here.
TEST(FastSnapshotReader, EdgeCases) {
  using enum Fast;
  // Several rows sit right at a limit. With 4294967296 the ten digits are read and the value then
  // exceeds UINT32_MAX, while 10000000000 already stops at its eleventh digit. Under an unknown
  // key 1234567890123456789 has the nineteen digits allowed and 12345678901234567890 has one too
  // many, although it would fit in 64 bits. In [[[[1]]]] the outer three brackets raise the
  // nesting from 1 to 4, and the fourth is refused because 4 is not below 4. Eight unknown keys
  // fill UnknownKeys, so the ninth is refused.
  const EdgeCase cases[] = {
      // Taken.
      {"the object form", with_transfer(kTransfer), Takes},
      {"the array form", R"([3, 4, [[1, [[0, [4096], [[1, 8192]], 16, "Word32"]]]]])", Takes},
      {"the forms mixed",
       with_transfer(R"({"source": 0, "source_addresses": [4096], "destinations": [[1, 8192]], )"
                     R"("words": 16, "width": "Word32"})"),
       Takes},
      {"keys in any order",
       with_transfer(R"({"width": "Word32", "words": 16, "destinations": [{"address": 8192, )"
                     R"("tile": 1}], "source_addresses": [4096], "source": 0})"),
       Takes},
      {"whitespace everywhere",
       " \t\r\n{ \"schema_version\" : 3 ,\n\"tile_count\"\t:\r4, \"phases\" : [ [ 1 , [ ] ] ] "
       "}\n\t ",
       Takes},
      {"no whitespace", R"({"schema_version":3,"tile_count":4,"phases":[]})", Takes},
      {"the width as a map", with_transfer(R"([0, [0], [[1, 0]], 128, {"Paired64" : null}])"),
       Takes},
      {"Word32 as a map", with_transfer(R"([0, [0], [[1, 0]], 1, { "Word32": null }])"), Takes},
      {"zeros", with_transfer(R"([0, [0], [[0, 0]], 0, "Word32"])"), Takes},
      {"the largest values",
       with_transfer(R"([65535, [4294967295], [[65535, 4294967295]], 4294967295, "Paired64"])"),
       Takes},
      {"empty lists", with_transfer(R"([0, [], [], 0, "Word32"])"), Takes},
      {"unknown keys with plain values at every level",
       R"({"a": 1, "schema_version": 3, "b": "text", "tile_count": 4, "phases": [{"c": true, )"
       R"("phase": 1, "transfers": [{"d": false, "source": 0, "source_addresses": [0], )"
       R"("destinations": [{"e": null, "tile": 1, "address": 0}], "words": 1, "width": "Word32"}]}]})",
       Takes},
      {"an unknown key with containers three deep",
       under_unknown_key(R"({"a": [1, {"b": 2}], "c": {}, "d": [[], [0]]})"), Takes},
      {"one-letter escapes in a skipped string", under_unknown_key(R"("\" \\ \/ \b \f \n \r \t")"),
       Takes},
      {"19 digits under an unknown key", under_unknown_key("1234567890123456789"), Takes},
      {"eight unknown keys",
       with_member(R"("a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 1, "g": 1, "h": 1)"), Takes},
      {"a key of another record, unknown here", with_member(R"("phase": 1)"), Takes},
      {"the same unknown key in different objects",
       with_member(R"("a": {"a": 1}, "b": [{"a": 1}, {"a": 2}])"), Takes},

      // Escapes and text.
      {"a \\u escape in a skipped string", under_unknown_key(R"("\u0041")"), GivesWay},
      {"a lone high surrogate", under_unknown_key(R"("\uD800")"), GivesWay},
      {"a lone low surrogate", under_unknown_key(R"("\uDC00")"), GivesWay},
      {"a surrogate pair", under_unknown_key(R"("\ud83d\ude00")"), GivesWay},
      {"a \\u escape in a key", R"({"schema_\u0076ersion": 3, "tile_count": 4, "phases": []})",
       GivesWay},
      {"a one-letter escape in an unknown key", with_member(R"("a\nb": 1)"), GivesWay},
      {"an escaped variant name", with_transfer(R"([0, [0], [[1, 0]], 1, "Word\u0033\u0032"])"),
       GivesWay},
      {"an unknown escape", under_unknown_key(R"("\x")"), GivesWay},
      {"an escape at the end of the file", R"({"x": "\)", GivesWay},
      {"UTF-8 in a skipped string", under_unknown_key("\"caf\xc3\xa9\""), GivesWay},
      {"UTF-8 in an unknown key", with_member("\"n\xc3\xb6te\": 1"), GivesWay},
      {"invalid UTF-8", under_unknown_key("\"\xc3\x28\""), GivesWay},
      {"an overlong encoding", under_unknown_key("\"\xc0\xaf\""), GivesWay},
      {"a control byte in a string", under_unknown_key("\"a\tb\""), GivesWay},
      {"DEL in a string",
       under_unknown_key("\"a\x7f"
                         "b\""),
       GivesWay},
      {"an unterminated string", R"({"schema_version": 3, "tile_co)", GivesWay},

      // Numbers.
      {"minus zero in a field", with_transfer(R"([-0, [0], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"minus zero under an unknown key", under_unknown_key("-0"), GivesWay},
      {"a negative integer", with_transfer(R"([-1, [0], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"a fraction", with_transfer(R"([0, [0], [[1, 0]], 1.0, "Word32"])"), GivesWay},
      {"a fraction under an unknown key", under_unknown_key("1.5"), GivesWay},
      {"an exponent", with_transfer(R"([0, [0], [[1, 0]], 1e2, "Word32"])"), GivesWay},
      {"a capital exponent", with_transfer(R"([0, [0], [[1, 0]], 1E2, "Word32"])"), GivesWay},
      {"an exponent under an unknown key", under_unknown_key("2e-3"), GivesWay},
      {"a leading zero", "[03, 4, []]", GivesWay},
      {"two zeros", with_transfer(R"([00, [0], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"a leading zero under an unknown key", under_unknown_key("01"), GivesWay},
      {"u16 out of range", with_transfer(R"([65536, [0], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"u32 out of range", with_transfer(R"([0, [4294967296], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"eleven digits", with_transfer(R"([0, [10000000000], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"past 64 bits", R"({"schema_version": 18446744073709551616, "tile_count": 4, "phases": []})",
       GivesWay},
      {"20 digits under an unknown key", under_unknown_key("12345678901234567890"), GivesWay},
      {"a plus sign", with_transfer(R"([+1, [0], [[1, 0]], 1, "Word32"])"), GivesWay},
      {"Infinity", under_unknown_key("Infinity"), GivesWay},
      {"NaN", under_unknown_key("NaN"), GivesWay},

      // Keys.
      {"a known key twice",
       R"({"schema_version": 3, "tile_count": 4, "tile_count": 4, "phases": []})", GivesWay},
      {"an unknown key twice", with_member(R"("c": 1, "c": 2)"), GivesWay},
      {"a key twice in a skipped object", under_unknown_key(R"({"a": 1, "a": 1})"), GivesWay},
      {"nine unknown keys",
       with_member(R"("a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 1, "g": 1, "h": 1, "i": 1)"),
       GivesWay},
      {"a missing field",
       with_transfer(R"({"source": 0, "source_addresses": [0], "destinations": [], "words": 1})"),
       GivesWay},
      {"an empty record object", R"({})", GivesWay},
      {"an unknown key only", R"({"x": 1})", GivesWay},
      {"a key with different case", R"({"Schema_version": 3, "tile_count": 4, "phases": []})",
       GivesWay},
      {"a key that is a prefix", R"({"schema_versio": 3, "tile_count": 4, "phases": []})",
       GivesWay},

      // Unknown values deep or unusual.
      {"an unknown key with containers four deep", under_unknown_key("[[[[1]]]]"), GivesWay},
      {"objects four deep", under_unknown_key(R"({"a": {"b": {"c": {}}}})"), GivesWay},
      {"very deep", under_unknown_key(std::string(100000, '[') + std::string(100000, ']')),
       GivesWay},
      {"a truncated literal", under_unknown_key("tru"), GivesWay},
      {"a literal with more letters", under_unknown_key("nulll"), GivesWay},
      {"a capital literal", under_unknown_key("True"), GivesWay},

      // Records and the width.
      {"a short record array", with_transfer(R"([0, [0], [[1]], 1, "Word32"])"), GivesWay},
      {"a long record array", with_transfer(R"([0, [0], [[1, 0, 2]], 1, "Word32"])"), GivesWay},
      {"an empty root array", "[]", GivesWay},
      {"an unknown variant", with_transfer(R"([0, [0], [[1, 0]], 1, "Word64"])"), GivesWay},
      {"a variant of another case", with_transfer(R"([0, [0], [[1, 0]], 1, "word32"])"), GivesWay},
      {"two variants",
       with_transfer(R"([0, [0], [[1, 0]], 1, {"Word32": null, "Paired64": null}])"), GivesWay},
      {"an empty variant map", with_transfer(R"([0, [0], [[1, 0]], 1, {}])"), GivesWay},
      {"a value under the variant", with_transfer(R"([0, [0], [[1, 0]], 1, {"Paired64": 1}])"),
       GivesWay},
      {"null as the width", with_transfer(R"([0, [0], [[1, 0]], 1, null])"), GivesWay},
      {"a string for a number", R"({"schema_version": "3", "tile_count": 4, "phases": []})",
       GivesWay},
      {"a boolean for a number", R"({"schema_version": true, "tile_count": 4, "phases": []})",
       GivesWay},
      {"a map for a list", R"({"schema_version": 3, "tile_count": 4, "phases": {}})", GivesWay},
      {"a number for a record", R"({"schema_version": 3, "tile_count": 4, "phases": [1]})",
       GivesWay},
      {"a scalar root", "3", GivesWay},
      {"a string root", "\"x\"", GivesWay},

      // Around the root.
      {"an empty file", "", GivesWay},
      {"only whitespace", "\n\n  ", GivesWay},
      {"a byte order mark", "\xEF\xBB\xBF[3, 4, []]", GivesWay},
      {"a NUL byte after the root", std::string("[3, 4, []]\0", 11), GivesWay},
      {"a NUL byte and more after the root", std::string("[3, 4, []]\0 junk", 16), GivesWay},
      {"a NUL byte inside", std::string("[3, 4\0, []]", 11), GivesWay},
      {"a NUL byte inside a string", std::string(R"([3, 4, [], "a)") + '\0' + "\"]", GivesWay},
      {"trailing characters", "[3, 4, []] x", GivesWay},
      {"a second root", "[3, 4, []]\n[3, 4, []]", GivesWay},
      {"a form feed after the root", "[3, 4, []]\f", GivesWay},
      {"a form feed as whitespace", "[3,\f4, []]", GivesWay},
      {"a trailing comma", "[3, 4, [],]", GivesWay},
      {"a trailing comma in a list", R"({"schema_version": 3, "tile_count": 4, "phases": [],})",
       GivesWay},
      {"a missing colon", R"({"schema_version" 3, "tile_count": 4, "phases": []})", GivesWay},
      {"a missing comma", R"({"schema_version": 3 "tile_count": 4, "phases": []})", GivesWay},
      {"a comment", "[3, 4, /* none */ []]", GivesWay},
      {"a line comment", "[3, 4, []] // done", GivesWay},
      {"single quotes", R"({'schema_version': 3, "tile_count": 4, "phases": []})", GivesWay},
      {"truncated after a member", "{\"schema_version\": 3,\n", GivesWay},
      {"truncated inside a number", R"({"schema_version": 3)", GivesWay},
  };
  for (const EdgeCase& c : cases) EXPECT_EQ(expect_readers_agree(c.text, c.name), c.fast) << c.name;
}

// Agreement alone would not notice both readers making the same mistake, so these texts are
// compared with records written out by hand.
TEST(FastSnapshotReader, TakenTextsReadAsExpected) {
  const ExchangeScheduleSnapshot one_transfer{
      3, 4, {{1, {{0, {4096}, {{1, 8192}}, 16, W::Word32}}}}};
  EXPECT_EQ(read_fast(with_transfer(kTransfer)), one_transfer);
  EXPECT_EQ(read_fast(R"([3, 4, [[1, [[0, [4096], [[1, 8192]], 16, "Word32"]]]]])"), one_transfer);
  // 65535 and 4294967295 are the largest uint16_t and uint32_t values, so a conversion that loses
  // bits would show. The second address and the second destination check that lists keep their
  // order.
  EXPECT_EQ(read_fast(with_transfer(
                R"([65535, [4294967295, 8], [[65535, 4294967295], [2, 0]], 4294967295, )"
                R"({"Paired64": null}])")),
            (ExchangeScheduleSnapshot{3,
                                      4,
                                      {{1,
                                        {{65535,
                                          {4294967295u, 8},
                                          {{65535, 4294967295u}, {2, 0}},
                                          4294967295u,
                                          W::Paired64}}}}}));
}

TEST(FastSnapshotReader, ReadsFromTheFilesPosition) {
  // A snapshot after other bytes in the same file, read from where the file
  // stands, as both readers do.
  const std::string prefix = "not a snapshot\n";
  const std::string text = with_transfer(kTransfer);
  for (SnapshotReaders readers : {SnapshotReaders::FastThenExact, SnapshotReaders::ExactOnly}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string whole = prefix + text;
    ASSERT_EQ(std::fwrite(whole.data(), 1, whole.size(), file), whole.size());
    // A positioning call is required between writing to and reading from the same stream. It also
    // flushes the written bytes, which matters because the fast path takes the file's size from
    // fstat. The prefix is 15 bytes long, so the remainder is the whole size less 15.
    ASSERT_EQ(std::fseek(file, static_cast<long>(prefix.size()), SEEK_SET), 0);
    const SnapshotReadResult result = read_snapshot(file, readers);
    // Closed before the checks, since a fatal one returns at once and would leave the file open.
    std::fclose(file);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, read_fast(text));
  }
}

// A device is not a regular file, so read_snapshot_bytes returns nothing before its read loop.
// Were it to enter that loop on /dev/zero, each fread would fill the buffer and the capacity would
// double again and again.
TEST(FastSnapshotReader, LeavesFilesOtherThanRegularOnesToTheExactReader) {
  // A device without end is read only up to its first NUL byte.
  for (SnapshotReaders readers : {SnapshotReaders::FastThenExact, SnapshotReaders::ExactOnly}) {
    std::FILE* zeros = std::fopen("/dev/zero", "rb");
    ASSERT_NE(zeros, nullptr);
    const SnapshotReadResult result = read_snapshot(zeros, readers);
    std::fclose(zeros);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "expected a JSON value, found a NUL byte at line 1 column 1");
  }
}

TEST(FastSnapshotReader, AgreesOnTheJsonConformanceSuite) {
  const std::vector<JsonSuiteDocument> documents = json_suite_documents();
  // Guards against a corpus that is absent or cut short, with which the loop below would pass
  // without checking much.
  ASSERT_GT(documents.size(), 250u);
  size_t embedded_taken = 0;
  for (const auto& [name, bytes] : documents) {
    // No document of the suite is a snapshot.
    EXPECT_EQ(expect_readers_agree(bytes, name), Fast::GivesWay) << name;
    // Pasted under a key, the document goes through skip_value, so its strings, numbers and
    // nesting are tested even where its root could not be a snapshot.
    if (expect_readers_agree(under_unknown_key(bytes), name + " under an unknown key") ==
        Fast::Takes) {
      ++embedded_taken;
      // Only documents the suite says must be accepted.
      EXPECT_EQ(name[0], 'y') << name;
    }
  }
  // The plain documents are skipped in the fast reader.
  EXPECT_GT(embedded_taken, 20u);
}

// Puts whitespace where the grammar allows it, so the same records are read through skip_space.
// For example [1,2] becomes an opening bracket, a newline, two spaces, then 1, 2 and the closing
// bracket.
std::string spaced(std::string_view compact) {
  // Generated snapshots hold no strings with commas or colons.
  std::string out;
  for (char c : compact) {
    out += c;
    if (c == ',' || c == ':') out += ' ';
    if (c == '[' || c == '{') out += "\n  ";
  }
  return out;
}

// Checks whole snapshots in the writer's own format. Giving way on them would still yield correct
// records but lose the fast path, so Takes is required as well as agreement.
TEST(FastSnapshotReader, TakesGeneratedSnapshots) {
  for (PhasePattern pattern : kAllPhasePatterns) {
    for (uint16_t tiles : {uint16_t{2}, uint16_t{16}, uint16_t{1472}}) {
      GeneratorOptions options;
      // The seed depends on nothing but the tile count and the pattern, so the options behind a
      // failing name can be built again.
      options.seed = tiles + static_cast<uint64_t>(pattern);
      options.tile_count = tiles;
      options.phase_count = 3;
      options.transfers = 64;
      options.patterns = {pattern};
      const auto snapshot = generate_snapshot(options);
      ASSERT_TRUE(snapshot) << snapshot.error().long_form();
      const std::string name =
          std::string(phase_pattern_name(pattern)) + " on " + std::to_string(tiles) + " tiles";
      const std::string text = snapshot_json(*snapshot);
      for (const std::string& form : {text, spaced(text)}) {
        EXPECT_EQ(expect_readers_agree(form, name), Fast::Takes) << name;
        // Closes the round trip: the records read back must equal those that were written,
        // whichever spacing the text has.
        EXPECT_EQ(read_fast(form), *snapshot) << name;
      }
    }
  }
}

// The text is small but mixes both record forms, both width forms and an unknown key with a
// container, so single-byte changes reach many of the parser's branches. The outcome for each
// changed text is ignored, since some are still taken, as when the 9 of words turns into 0; only
// agreement counts.
TEST(FastSnapshotReader, AgreesOnEveryPrefixAndChangedByte) {
  // Every way to cut a small snapshot, and every byte of it replaced by bytes
  // that matter to the grammar.
  const std::string text =
      R"({"schema_version":3,"tile_count":4,"x":[1,"a"],"phases":[{"phase":1,"transfers":[)"
      R"([0,[4096,8],[{"tile":1,"address":8192}],128,{"Paired64":null}],)"
      R"({"source":2,"source_addresses":[0],"destinations":[[3,0]],"words":9,"width":"Word32"}]}]})";
  // Were the unchanged text not taken, the fast reader would give way on its variants for that
  // same reason and the loops would compare little.
  ASSERT_EQ(expect_readers_agree(text, "the whole"), Fast::Takes);
  for (size_t n = 0; n < text.size(); ++n)
    expect_readers_agree(text.substr(0, n), "prefix of " + std::to_string(n));
  // With the terminating NUL.
  constexpr char kReplacements[] = "0 9-.e\"\\/,:[]{}nu\t\x7f\x80";
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : std::string_view(kReplacements, sizeof kReplacements)) {
      std::string changed = text;
      changed[i] = c;
      expect_readers_agree(changed, "byte " + std::to_string(i) + " as " + std::string(1, c));
    }
    std::string removed = text;
    // Removal brings neighbours together: losing the comma turns 1,"a" into 1"a", and losing the
    // first digit of 4096 leaves 096 with a leading zero.
    removed.erase(i, 1);
    expect_readers_agree(removed, "byte " + std::to_string(i) + " removed");
  }
}

}  // namespace
}  // namespace vexa
