#pragma once
// Reading a result file back: its header, its phase and failure records and
// its summary, each as a JSON document.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "support/error_chain.h"

namespace vexa {

/// One record line: its text and its parsed form.
struct ResultLine {
  std::string text;
  rapidjson::Document json;
};

/// A result file's records in file order.
struct ResultRecords {
  ResultLine header;
  /// The phase and failure records.
  std::vector<ResultLine> records;
  /// None when the run did not finish.
  std::optional<ResultLine> summary;
};

/// Reads `path`. Fails with "{path}:{line}: ..." when a line is no JSON
/// object with a known "record", the first is no header, a second header
/// comes, or anything follows the summary.
[[nodiscard]] std::expected<ResultRecords, ErrorChain> read_result_file(const std::string& path);

/// The string member `name` of `json`, or none when it is missing or no string.
[[nodiscard]] std::optional<std::string> string_member(const rapidjson::Value& json,
                                                       const char* name);

}  // namespace vexa
