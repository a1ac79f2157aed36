/*
 * Feeds JSON text to the snapshot reader and compares the outcome exactly: the decoded records for
 * input it must accept, the whole message with line and column for input it must reject. The table
 * tests run each row through read_snapshot_text, and error_of reduces a result to a single string
 * so that rejections compare as text. Rows for one transfer use with_transfer to wrap it in a
 * valid snapshot, which also fixes the offset behind their expected columns. The remaining tests
 * cover what a short row cannot show: very deep nesting, input far larger than the read buffer, a
 * pipe, and a failing read.
 */
#include "snapshot/snapshot_reader.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/snapshot_text.h"

namespace vexa {
namespace {

using testing_support::read_snapshot_text;

// Calling error() on a result that holds a snapshot is undefined, so success returns a marker text
// instead. Input that is wrongly accepted then appears as "(loaded)" against the expected message.
std::string error_of(std::string_view text) {
  const SnapshotReadResult result = read_snapshot_text(text);
  if (result) return "(loaded)";
  return result.error().message;
}

using W = ExchangeItemWidth;

// One phase 1 on 4 tiles: tile 0 sends 16 words from 4096 to 8192 on tile 1.
constexpr std::string_view kObjectForm =
    R"({"schema_version": 3, "tile_count": 4, "phases": [{"phase": 1, "transfers": [)"
    R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192}], )"
    R"("words": 16, "width": "Word32"}]}]})";

// The braces follow the declared field order: schema version 3, 4 tiles, then one phase numbered 1
// holding one transfer. It must stay equal to kObjectForm, because several accepted forms are
// spellings of this same snapshot.
ExchangeScheduleSnapshot expected_snapshot() {
  return {3, 4, {{1, {{0, {4096}, {{1, 8192}}, 16, W::Word32}}}}};
}

// A transfer record inside a valid snapshot, for the field rules.
std::string with_transfer(std::string_view transfer) {
  return std::string(
             R"({"schema_version": 3, "tile_count": 4, "phases": [{"phase": 1, "transfers": [)") +
         std::string(transfer) + "]}]}";
}

// The plainest input: each record an object with its keys in declared order. If this fails
// together with other tests, start here.
TEST(SnapshotReader, ObjectForm) {
  const SnapshotReadResult result = read_snapshot_text(kObjectForm);
  // Stops the test on failure, because the next line dereferences the result and that needs a
  // value. The streamed message shows why the load failed.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, expected_snapshot());
}

// An input that must load, with the exact snapshot it must give. The name only labels failures.
struct LoadCase {
  std::string name;
  std::string text;
  ExchangeScheduleSnapshot snapshot;
};

TEST(SnapshotReader, AcceptedForms) {
  // The rows vary one freedom of the format at a time: array or object records, key order, unknown
  // keys, escapes, the two spellings of the width, and number limits. A repeated unknown key is
  // accepted, while a repeated known key is an error in Rejected. `-0` loads as 0, whereas `-0.0`
  // is rejected there as floating point. The largest values, 65535 and 4294967295, pair with the
  // rows that reject 65536 and 4294967296, so both sides of each range limit are pinned.
  const LoadCase cases[] = {
      {"records as arrays of their fields",
       R"([3, 4, [[1, [[0, [4096], [[1, 8192]], 16, "Word32"]]]]])", expected_snapshot()},
      {"array and object forms mixed",
       R"({"schema_version": 3, "tile_count": 4, "phases": [[1, [{"source": 0, )"
       R"("source_addresses": [4096], "destinations": [[1, 8192]], "words": 16, "width": "Word32"}]]]})",
       expected_snapshot()},
      {"keys in any order",
       R"({"phases": [{"transfers": [{"width": "Word32", "words": 16, "destinations": )"
       R"([{"address": 8192, "tile": 1}], "source_addresses": [4096], "source": 0}], "phase": 1}], )"
       R"("tile_count": 4, "schema_version": 3})",
       expected_snapshot()},
      {"unknown keys at every level, with values of every kind",
       R"({"comment": "exported", "schema_version": 3, "x": {"a": [1, {"b": null}], "phase": 2}, )"
       R"("tile_count": 4, "phases": [{"phase": 1, "note": [[[]]], "transfers": [{"source": 0, )"
       R"("source_addresses": [4096], "destinations": [{"tile": 1, "address": 8192, "z": -1.5e3}], )"
       R"("words": 16, "width": "Word32", "t": true, "f": false, "n": null}]}]})",
       expected_snapshot()},
      {"text beyond ASCII under unknown keys, raw and escaped",
       "{\"comment\": \"caf\xc3\xa9 \xe2\x9c\x93\", \"n\xc3\xb6te\": [\"\\u00e9\\ud83d\\ude00\"], "
       "\"schema_version\": 3, \"tile_count\": 4, \"phases\": []}",
       {3, 4, {}}},
      {"an unknown key twice",
       R"({"c": 1, "c": 2, "schema_version": 3, "tile_count": 4, "phases": []})",
       {3, 4, {}}},
      {"an escaped key",
       R"({"schema_\u0076ersion": 3, "tile_count": 4, "phases": []})",
       {3, 4, {}}},
      {"surrogate pairs in keys and values, either case, and an escaped backslash before u",
       R"({"\uD83D\uDE00": "\ud83d\ude00", "x": ["\\udc00", "\udbff\udfff"], )"
       R"("schema_version": 3, "tile_count": 4, "phases": []})",
       {3, 4, {}}},
      {"width as a variant map",
       with_transfer(
           R"({"source": 0, "source_addresses": [0], "destinations": [[1, 0]], "words": 128, )"
           R"("width": {"Paired64": null}})"),
       {3, 4, {{1, {{0, {0}, {{1, 0}}, 128, W::Paired64}}}}}},
      {"Word32 as a variant map",
       with_transfer(R"([0, [0], [[1, 0]], 1, {"Word32": null}])"),
       {3, 4, {{1, {{0, {0}, {{1, 0}}, 1, W::Word32}}}}}},
      {"minus zero is the integer zero",
       with_transfer(R"([-0, [-0], [[-0, -0]], 1, "Word32"])"),
       {3, 4, {{1, {{0, {0}, {{0, 0}}, 1, W::Word32}}}}}},
      {"the largest values",
       with_transfer(R"([65535, [4294967295], [[65535, 4294967295]], 4294967295, "Paired64"])"),
       {3, 4, {{1, {{65535, {4294967295u}, {{65535, 4294967295u}}, 4294967295u, W::Paired64}}}}}},
      {"whitespace around the root",
       " \t\r\n{\"schema_version\": 3, \"tile_count\": 4, \"phases\": []}\n\n \t",
       {3, 4, {}}},
      {"empty lists",
       with_transfer(R"([0, [], [], 0, "Word32"])"),
       {3, 4, {{1, {{0, {}, {}, 0, W::Word32}}}}}},
  };
  for (const LoadCase& c : cases) {
    const SnapshotReadResult result = read_snapshot_text(c.text);
    // A failed load ends the whole test here, so later rows do not run. A loaded but different
    // snapshot only fails its own row, and the loop goes on.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(*result, c.snapshot) << c.name;
  }
}

// An input that must fail, with its complete message. The position is part of the message, so
// editing the text usually means recounting the column.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
};

TEST(SnapshotReader, Rejected) {
  // Columns start at 1. An error about a scalar or a key points at its last byte: for a string
  // that is the closing quote, so "Word64" opening at column 100 is reported at 107. A map or
  // sequence in the wrong place is reported at its opening bracket, and a missing field or a short
  // array at the closing one. Syntax errors point at the offending byte, or one past the last byte
  // when the input ends early, so an empty file fails at column 1. After a newline the column
  // starts again at 1.
  const ErrorCase cases[] = {
      // Keys.
      {"missing width",
       with_transfer(R"({"source": 0, "source_addresses": [0], "destinations": [], "words": 1})"),
       "missing field `width` at line 1 column 147"},
      {"missing fields reported in declared order", R"({"phases": []})",
       "missing field `schema_version` at line 1 column 14"},
      {"missing address", with_transfer(R"([0, [0], [{"tile": 1}], 1, "Word32"])"),
       "missing field `address` at line 1 column 98"},
      {"duplicate field",
       R"({"schema_version": 3, "tile_count": 4, "tile_count": 4, "phases": []})",
       "duplicate field `tile_count` at line 1 column 51"},
      // The width.
      {"unknown variant", with_transfer(R"([0, [0], [[1, 0]], 1, "Word64"])"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 107"},
      {"unknown variant as a map key", with_transfer(R"([0, [0], [[1, 0]], 1, {"Word64": null}])"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 1 column 108"},
      {"variant names are case-sensitive", with_transfer(R"([0, [0], [[1, 0]], 1, "word32"])"),
       "unknown variant `word32`, expected `Word32` or `Paired64` at line 1 column 107"},
      {"a value under the variant", with_transfer(R"([0, [0], [[1, 0]], 1, {"Paired64": 1}])"),
       "invalid type: integer `1`, expected null at line 1 column 113"},
      {"an empty variant map", with_transfer(R"([0, [0], [[1, 0]], 1, {}])"),
       "invalid length: `width` map is empty, expected a single variant name at line 1 column 101"},
      {"two variants",
       with_transfer(R"([0, [0], [[1, 0]], 1, {"Word32": null, "Paired64": null}])"),
       "invalid length: `width` map has more than one key, expected a single variant name at line "
       "1 "
       "column 126"},
      {"a number as the width", with_transfer(R"([0, [0], [[1, 0]], 1, 0])"),
       "invalid type: integer `0`, expected enum ExchangeItemWidth at line 1 column 100"},
      {"null as the width", with_transfer(R"([0, [0], [[1, 0]], 1, null])"),
       "invalid type: null, expected enum ExchangeItemWidth at line 1 column 103"},
      // Numbers.
      {"a negative integer", with_transfer(R"([-1, [0], [[1, 0]], 1, "Word32"])"),
       "invalid value: integer `-1`, expected u16 at line 1 column 80"},
      {"a fraction", with_transfer(R"([0, [0], [[1, 0]], 1.5, "Word32"])"),
       "invalid type: floating point `1.5`, expected u32 at line 1 column 99"},
      {"a whole number with a fraction part", with_transfer(R"([0, [0], [[1, 0]], 1.0, "Word32"])"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 99"},
      {"an exponent", with_transfer(R"([0, [0], [[1, 0]], 1e2, "Word32"])"),
       "invalid type: floating point `1e2`, expected u32 at line 1 column 99"},
      {"minus zero with a fraction", with_transfer(R"([0, [-0.0], [[1, 0]], 1, "Word32"])"),
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 86"},
      {"u16 out of range", with_transfer(R"([65536, [0], [[1, 0]], 1, "Word32"])"),
       "invalid value: integer `65536`, expected u16 at line 1 column 83"},
      {"u32 out of range", with_transfer(R"([0, [4294967296], [[1, 0]], 1, "Word32"])"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
      {"past 64 bits", R"({"schema_version": 18446744073709551616, "tile_count": 4, "phases": []})",
       "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 39"},
      {"a long number is shown cut",
       R"({"schema_version": 1234567890123456789012345678901234567890123456789012345678901234567890})",
       "invalid value: integer `123456789012345678901234567890123456789012345678...`, expected u32 "
       "at line 1 column 89"},
      // Types.
      {"a string for a number", R"({"schema_version": "3"})",
       "invalid type: string \"3\", expected u32 at line 1 column 22"},
      {"a boolean for a number", R"({"schema_version": true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 23"},
      {"a map for a number", R"({"schema_version": {}})",
       "invalid type: map, expected u32 at line 1 column 20"},
      {"a map for a list", R"({"schema_version": 3, "tile_count": 4, "phases": {}})",
       "invalid type: map, expected a sequence of ExchangeScheduleProblem at line 1 column 50"},
      {"a number for a record", R"({"schema_version": 3, "tile_count": 4, "phases": [1]})",
       "invalid type: integer `1`, expected struct ExchangeScheduleProblem at line 1 column 51"},
      {"a sequence for an address", with_transfer(R"([0, [[0]], [[1, 0]], 1, "Word32"])"),
       "invalid type: sequence, expected u32 at line 1 column 83"},
      {"a scalar root", "3",
       "invalid type: integer `3`, expected struct ExchangeScheduleSnapshot at line 1 column 1"},
      {"a string root", "\"x\"",
       "invalid type: string \"x\", expected struct ExchangeScheduleSnapshot at line 1 column 3"},
      {"control characters are escaped in messages", "\"a\\n\\\"b\"",
       "invalid type: string \"a\\u000a\\\"b\", expected struct ExchangeScheduleSnapshot at line 1 "
       "column 8"},
      // Records as arrays.
      {"a short record array", with_transfer(R"([0, [0], [[1]], 1, "Word32"])"),
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements at line 1 "
       "column 90"},
      {"a long record array", with_transfer(R"([0, [0], [[1, 0, 2]], 1, "Word32"])"),
       "invalid length: too many elements, expected struct ExchangeScheduleDestination with 2 "
       "elements "
       "at line 1 column 95"},
      {"an empty root array", "[]",
       "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 "
       "column 2"},
      // After the root.
      {"trailing characters", R"({"schema_version": 3, "tile_count": 4, "phases": []} x)",
       "trailing characters after the root value, found `x` at line 1 column 54"},
      {"a second root", "[3, 4, []]\n[3, 4, []]",
       "trailing characters after the root value, found `[` at line 2 column 1"},
      {"a NUL byte after the root", std::string("[3, 4, []]\0 junk", 16),
       "trailing characters after the root value, found a NUL byte at line 1 column 11"},
      // Syntax.
      {"an empty file", "", "expected a JSON value, found end of file at line 1 column 1"},
      {"only whitespace", "\n\n  ", "expected a JSON value, found end of file at line 3 column 3"},
      {"truncated", R"({"schema_version": 3, "tile_co)",
       "unterminated string, found end of file at line 1 column 31"},
      {"truncated after a member", "{\"schema_version\": 3,\n",
       "expected a quoted object key, found end of file at line 2 column 1"},
      {"a trailing comma", "[3, 4, [],]", "expected a JSON value, found `]` at line 1 column 11"},
      {"a missing colon", "{\"schema_version\" 3}",
       "expected `:` after an object key, found `3` at line 1 column 19"},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF[3, 4, []]",
       "expected a JSON value, found byte 0xef at line 1 column 1"},
      {"binary",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "expected a JSON value, found byte 0x7f at line 1 column 1"},
      {"a NUL byte inside", std::string("[3, 4\0, []]", 11),
       "expected `,` or `]` after an array element, found a NUL byte at line 1 column 6"},
      {"invalid UTF-8 in a string", "[3, 4, [], \"\xC3\x28\"]",
       "invalid UTF-8 in a string, starting with byte 0xc3 at line 1 column 13"},
      {"an unescaped tab in a string", "[3, 4, [], \"a\tb\"]",
       "unescaped control character (byte 0x09) in a string at line 1 column 14"},
      {"a bad escape", R"([3, 4, [], "a\xb"])",
       "invalid escape sequence in a string at line 1 column 14"},
      // Unpaired surrogate escapes, leading or trailing, in any string: at
      // the escape's backslash.
      {"a lone surrogate escape", R"([3, 4, [], "\ud800"])",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 13"},
      {"a lone trailing surrogate escape", R"([3, 4, [], "\udc00"])",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 13"},
      {"a lone leading surrogate under an unknown key",
       R"({"x": "\uD800", "schema_version": 3, "tile_count": 4, "phases": []})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 8"},
      {"a lone trailing surrogate under an unknown key",
       R"({"x": "\uDC00", "schema_version": 3, "tile_count": 4, "phases": []})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 8"},
      {"a lone trailing surrogate deep under an unknown key",
       R"({"x": [{"y": ["ok", "\udfff"]}], "schema_version": 3, "tile_count": 4, "phases": []})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 22"},
      {"a lone trailing surrogate in an unknown key",
       R"({"\udc00": 1, "schema_version": 3, "tile_count": 4, "phases": []})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 3"},
      {"a lone leading surrogate in an unknown key",
       R"({"\ud800": 1, "schema_version": 3, "tile_count": 4, "phases": []})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 3"},
      {"a lone trailing surrogate in a known key", R"({"tile_count\uDC00": 4})",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 13"},
      {"a lone trailing surrogate in the width",
       with_transfer(R"([0, [0], [[1, 0]], 1, "Word32\udc00"])"),
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 107"},
      {"a lone trailing surrogate as the width's variant key",
       with_transfer(R"([0, [0], [[1, 0]], 1, {"\udc00": null}])"),
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 102"},
      {"a trailing surrogate after a whole pair", R"([3, 4, [], "\ud83d\ude00\ude00"])",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 25"},
      {"a trailing surrogate before a leading one is the first failure",
       R"([3, 4, [], "a\udc00\ud800"])",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 14"},
      {"an escaped backslash before text like a trailing surrogate, then one",
       R"([3, 4, [], "\\udc00\udc00"])",
       "invalid \\u escape in a string: unpaired UTF-16 surrogate at line 1 column 20"},
      {"a leading zero", "[03, 4, []]",
       "expected `,` or `]` after an array element, found `3` at line 1 column 3"},
      {"positions count lines",
       "{\n  \"schema_version\": 3,\n  \"tile_count\": 4,\n  \"phases\": [[1, [[0, [0], [[1, 0]], "
       "1,\n"
       "                \"Word64\"]]]]\n}\n",
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 5 column 24"},
  };
  // Unlike the loop over accepted forms, nothing here dereferences a result, so every row is
  // checked even after one fails.
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

// No place in the schema takes a boolean, so one probe value fails everywhere, and the message
// shows which type the reader wanted there. Whatever precedes the place must be valid, or an
// earlier failure would be reported instead.
TEST(SnapshotReader, NamesTheExpectedTypeOfEveryPlace) {
  // `true` in every place of a snapshot in the array form: each message names
  // the type the schema puts there, at the value's last byte.
  struct Place {
    // Labels the place in a failure, since the message under test does not name the field.
    std::string name;
    std::string text;  // '@' marks the place
    // Only the type phrase. The loop adds the words before it and the position after it.
    std::string expected;
  };
  // The rows walk down the array form from the root to the innermost fields, ending with the value
  // under a variant name, where only null fits. A field added to a record needs a row here, and
  // the arrays around it need an extra element.
  const Place places[] = {
      {"the root", "@", "struct ExchangeScheduleSnapshot"},
      {"schema_version", "[@, 4, []]", "u32"},
      {"tile_count", "[3, @, []]", "u16"},
      {"phases", "[3, 4, @]", "a sequence of ExchangeScheduleProblem"},
      {"a phase", "[3, 4, [@]]", "struct ExchangeScheduleProblem"},
      {"phase", "[3, 4, [[@, []]]]", "u32"},
      {"transfers", "[3, 4, [[1, @]]]", "a sequence of ExchangeScheduleTransfer"},
      {"a transfer", "[3, 4, [[1, [@]]]]", "struct ExchangeScheduleTransfer"},
      {"source", R"([3, 4, [[1, [[@, [0], [[1, 0]], 1, "Word32"]]]]])", "u16"},
      {"source_addresses", R"([3, 4, [[1, [[0, @, [[1, 0]], 1, "Word32"]]]]])",
       "a sequence of u32"},
      {"a source address", R"([3, 4, [[1, [[0, [@], [[1, 0]], 1, "Word32"]]]]])", "u32"},
      {"destinations", R"([3, 4, [[1, [[0, [0], @, 1, "Word32"]]]]])",
       "a sequence of ExchangeScheduleDestination"},
      {"a destination", R"([3, 4, [[1, [[0, [0], [@], 1, "Word32"]]]]])",
       "struct ExchangeScheduleDestination"},
      {"tile", R"([3, 4, [[1, [[0, [0], [[@, 0]], 1, "Word32"]]]]])", "u16"},
      {"address", R"([3, 4, [[1, [[0, [0], [[1, @]], 1, "Word32"]]]]])", "u32"},
      {"words", R"([3, 4, [[1, [[0, [0], [[1, 0]], @, "Word32"]]]]])", "u32"},
      {"width", R"([3, 4, [[1, [[0, [0], [[1, 0]], 1, @]]]]])", "enum ExchangeItemWidth"},
      {"under a variant name", R"([3, 4, [[1, [[0, [0], [[1, 0]], 1, {"Word32": @}]]]]])", "null"},
  };
  for (const Place& p : places) {
    // Each text holds exactly one '@', and only the first would be replaced. The index counts from
    // 0 and becomes the position of the `t` of `true`.
    const size_t at = p.text.find('@');
    std::string text = p.text;
    text.replace(at, 1, "true");
    // The `t` is at column at + 1, so the final `e` is at column at + 4. For "[@, 4, []]" at is 1,
    // the text becomes "[true, 4, []]", and the error is at column 5.
    EXPECT_EQ(error_of(text), "invalid type: boolean `true`, expected " + p.expected +
                                  " at line 1 column " + std::to_string(at + 4))
        << p.name;
  }
}

TEST(SnapshotReader, DeepValuesOfUnknownKeys) {
  // Deep enough that a reader using one call frame for each level would risk running out of stack.
  constexpr size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  // Balanced: parsed and ignored without a depth limit.
  const SnapshotReadResult deep =
      read_snapshot_text("{\"ignored\": " + open + close +
                         ", \"schema_version\": 3, \"tile_count\": 1, \"phases\": []}");
  // The keys after the deep value must still be read, so this also shows that skipping stops
  // exactly at the matching bracket.
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(*deep, (ExchangeScheduleSnapshot{3, 1, {}}));
  // Unbalanced: a clear error at the end of the file.
  EXPECT_EQ(error_of("{\"ignored\": " + open),
            "expected a JSON value, found end of file at line 1 column 100013");
  // `{"ignored": ` takes 12 bytes and the brackets 100000, so the input above ends after column
  // 100012 and fails at 100013. The extra `1` moves the end by one and also changes what the
  // reader waits for: after an element it wants a comma or a closing bracket, no longer a value.
  EXPECT_EQ(
      error_of("{\"ignored\": " + open + "1"),
      "expected `,` or `]` after an array element, found end of file at line 1 column 100014");
  // Deep objects alike.
  std::string objects;
  // Each round opens one more object as the value of the previous one's key, so the text needs a
  // innermost value, here 1, and the same number of closing braces.
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  // A deep value where the record has no place for it fails at its start.
  EXPECT_EQ(error_of("[3, 1, [], " + objects + "]"),
            "invalid length: too many elements, expected struct ExchangeScheduleSnapshot with 3 "
            "elements at line 1 column 12");
  // The same objects under an unknown key load, so the failure above comes from the fourth element
  // in a root of three fields, not from the depth. That element starts at column 12, after the 11
  // bytes of `[3, 1, [], `.
  EXPECT_TRUE(read_snapshot_text("{\"x\": " + objects +
                                 ", \"schema_version\": 3, \"tile_count\": 1, \"phases\": []}"));
}

TEST(SnapshotReader, LargeInputCrossesTheBuffer) {
  // Many phases, so that records and tokens straddle the 8 KiB buffer.
  std::string text = R"({"schema_version": 3, "tile_count": 4, "phases": [)";
  // Grows in step with the text, so the comparison at the end covers every record and not just the
  // count.
  ExchangeScheduleSnapshot expected{3, 4, {}};
  for (uint32_t p = 0; p < 2000; ++p) {
    // The comma goes before each record but the first, which avoids a trailing comma, an error in
    // this format. The newline puts phase p on line p + 1.
    if (p) text += ",\n";
    text += "{\"phase\": " + std::to_string(p) +
            R"(, "transfers": [{"source": 0, "source_addresses": [4096, 65536], "destinations": )"
            R"([{"tile": 1, "address": 8192}, {"tile": 2, "address": 12288}], "words": )" +
            std::to_string(p + 1) + R"(, "width": "Word32"}]})";
    // The phase number and the word count differ from record to record, so a record that is lost,
    // repeated or damaged where the buffer is refilled makes the snapshots differ.
    expected.phases.push_back({p, {{0, {4096, 65536}, {{1, 8192}, {2, 12288}}, p + 1, W::Word32}}});
  }
  text += "]}";
  // Guards the purpose of the test: if the records or their number shrink, the text must still
  // exceed ten buffers, 81920 bytes.
  ASSERT_GT(text.size(), 10 * kSnapshotReadBufferBytes);
  const SnapshotReadResult result = read_snapshot_text(text);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, expected);
  // An error far into the file names its line.
  text.replace(text.rfind("Word32"), 6, "Word99");
  EXPECT_EQ(error_of(text),
            "unknown variant `Word99`, expected `Word32` or `Paired64` at line 2000 column 190");
}

// Reads `text` through a pipe, which cannot seek; the text must fit the
// pipe's buffer, since it is written before it is read.
[[nodiscard]] SnapshotReadResult read_piped(std::string_view text) {
  // ends[0] is the reading end and ends[1] the writing end.
  int ends[2];
  // The checks in this helper are EXPECT and not ASSERT because an ASSERT returns without a value,
  // which does not compile in a function that returns a result.
  EXPECT_EQ(pipe(ends), 0);
  EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Must come before the read: while a writing end is open, the reader would wait for more bytes
  // instead of seeing the end of the input.
  close(ends[1]);
  std::FILE* file = fdopen(ends[0], "rb");
  EXPECT_NE(file, nullptr);
  SnapshotReadResult result = read_snapshot(file);
  // Also closes ends[0], which fdopen handed to the stream, so it must not be closed separately.
  std::fclose(file);
  return result;
}

TEST(SnapshotReader, PipeReadsLikeAFile) {
  // Input that cannot be read twice still tells a NUL byte from the end of
  // the input, and names the line, column and byte of a failure.
  const std::string nul_then_garbage = std::string(kObjectForm) + std::string("\0\x98 x", 4);
  // Strings with explicit lengths, since a NUL byte would cut a plain literal short. The 4 bytes
  // added to nul_then_garbage are the NUL, 0x98, a space and `x`.
  const std::string texts[] = {
      std::string(kObjectForm),
      nul_then_garbage,
      std::string(kObjectForm) + " x",
      "{\n  \"schema_version\": 3,\n  \"tile_count\": 4,\n  \"phases\": [1]\n}",
      "",
  };
  for (const std::string& text : texts) {
    const SnapshotReadResult from_file = read_snapshot_text(text);
    const SnapshotReadResult from_pipe = read_piped(text);
    // Compares whole results, either both snapshots or both messages, so a pipe may not even
    // report a different column.
    EXPECT_EQ(from_pipe, from_file) << text;
  }
  // The comparison above would also pass if both ways were wrong alike, so two messages are
  // spelled out. kObjectForm is 202 bytes on one line, which puts the NUL at column 203 and, after
  // a space, the `x` at 204.
  EXPECT_EQ(read_piped(nul_then_garbage).error().message,
            "trailing characters after the root value, found a NUL byte at line 1 column 203");
  EXPECT_EQ(read_piped(std::string(kObjectForm) + " x").error().message,
            "trailing characters after the root value, found `x` at line 1 column 204");
}

// The message has to be the operating system's own, with its error number and without a line or
// column, because no byte of JSON was ever read.
TEST(SnapshotReader, ReadErrorIsTheSystemsError) {
  // A directory opens for reading but cannot be read.
  std::FILE* directory = std::fopen("/", "rb");
  ASSERT_NE(directory, nullptr);
  const SnapshotReadResult result = read_snapshot(directory);
  std::fclose(directory);
  // Must hold before error() is called, which is valid only on a failed result.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vexa
