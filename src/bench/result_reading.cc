/*
 * Reads a result file line by line and enforces its order: one header, then phase and failure
 * records, then at most one summary. The first line that breaks a rule ends the reading with an
 * error, and no partial result is returned. A missing summary is accepted here, so callers that
 * need a finished run must check for it.
 */
#include "bench/result_reading.h"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "support/os_error.h"

namespace vexa {

std::optional<std::string> string_member(const rapidjson::Value& json, const char* name) {
  if (!json.IsObject()) return std::nullopt;
  const auto found = json.FindMember(name);
  if (found == json.MemberEnd() || !found->value.IsString()) return std::nullopt;
  return std::string(found->value.GetString(), found->value.GetStringLength());
}

std::expected<ResultRecords, ErrorChain> read_result_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("open {}", path)));
  ResultRecords file;
  bool have_header = false;
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank lines count too, and fail below as no JSON object.
    ++number;
    const auto failure = [&](const std::string& what) {
      return std::unexpected(ErrorChain(fmt::format("{}:{}: {}", path, number, what)));
    };
    ResultLine parsed{line, {}};
    // Iterative parsing keeps deep nesting off the call stack; full precision reads doubles back
    // as the exact nearest value.
    parsed.json.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(
        line.data(), line.size());
    if (parsed.json.HasParseError() || !parsed.json.IsObject()) return failure("not a JSON object");
    const std::optional<std::string> kind = string_member(parsed.json, "record");
    if (!kind) return failure("no \"record\"");
    // Tested before the kind is looked at, so a second summary fails here as well.
    if (file.summary) return failure("a record follows the summary");
    if (*kind == "header") {
      if (have_header) return failure("a second header");
      file.header = std::move(parsed);
      have_header = true;
      continue;
    }
    if (!have_header) return failure("the first record is not a header");
    if (*kind == "summary") {
      file.summary = std::move(parsed);
    } else if (*kind == "phase" || *kind == "failure") {
      file.records.push_back(std::move(parsed));
    } else {
      return failure(fmt::format("unknown record \"{}\"", *kind));
    }
  }
  // Reached without a header only when the file has no lines.
  if (!have_header) return std::unexpected(ErrorChain(fmt::format("{}: no header", path)));
  return file;
}

}  // namespace vexa
