/*
 * Keeps named copies of result files in a per-user data folder and prints a line about each. The
 * folder is worked out from the environment on each call, and both saving and listing start from
 * it, so they agree as long as the environment stays the same. Saving goes through a temporary
 * file beside the target. Listing reads the stored files back and carries on past one it cannot
 * read.
 */
#include "bench/baselines.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench/result_reading.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExtension = ".jsonl";

[[nodiscard]] ErrorChain file_failure(const std::error_code& error, const std::string& what) {
  return ErrorChain(error.message()).context(what);
}

}  // namespace

std::expected<fs::path, ErrorChain> baselines_folder() {
  // An empty XDG_DATA_HOME is not an absolute path, so it falls through to HOME as well.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  fs::path root;
  // The XDG rule: a relative value is ignored.
  if (data_home != nullptr && fs::path(data_home).is_absolute()) {
    root = data_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    root = fs::path(home) / ".local" / "share";
  } else {
    return std::unexpected(ErrorChain("neither XDG_DATA_HOME nor HOME is set"));
  }
  return root / "vexa-bench" / "baselines";
}

std::expected<fs::path, ErrorChain> baseline_path(const std::string& name) {
  std::expected<fs::path, ErrorChain> folder = baselines_folder();
  if (!folder) return folder;
  // The extension is appended, not replaced: "v1.0" becomes "v1.0.jsonl", where replace_extension
  // would cut the ".0".
  return *folder / (name + kExtension);
}

std::expected<fs::path, ErrorChain> save_baseline(const std::string& name,
                                                  const std::string& results) {
  std::expected<fs::path, ErrorChain> path = baseline_path(name);
  if (!path) return path;
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error)
    return std::unexpected(
        file_failure(error, fmt::format("create {}", path->parent_path().string())));
  // A copy beside the target, then a rename: a reader never sees half a file.
  const fs::path partial = path->string() + ".partial";
  fs::copy_file(results, partial, fs::copy_options::overwrite_existing, error);
  // The rename runs only after a complete copy; a failure of either step ends in the same message
  // below.
  if (!error) fs::rename(partial, *path, error);
  if (error)
    return std::unexpected(
        file_failure(error, fmt::format("save baseline {} as {}", name, path->string())));
  return path;
}

std::expected<void, ErrorChain> list_baselines(std::FILE* out) {
  std::expected<fs::path, ErrorChain> folder = baselines_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  // The folder is created by the first save, so its absence means an empty list and not an error.
  if (!fs::is_directory(*folder, error)) return {};
  std::vector<fs::path> files;
  // A leftover "old.jsonl.partial" has the extension ".partial" and is passed over.
  for (const fs::directory_entry& entry : fs::directory_iterator(*folder, error))
    if (entry.path().extension() == kExtension) files.push_back(entry.path());
  if (error) return std::unexpected(file_failure(error, fmt::format("list {}", folder->string())));
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // stem() drops just the last extension, so "v1.0.jsonl" gives back the name "v1.0".
    const std::string name = file.stem().string();
    std::expected<ResultRecords, ErrorChain> results = read_result_file(file.string());
    if (!results) {
      fmt::print(out, "{} unreadable: {}\n", name, results.error().message());
      continue;
    }
    const rapidjson::Value& header = results->header.json;
    const auto snapshots = header.FindMember("snapshots");
    // A header without a "snapshots" array counts as 0 and does not fail the listing.
    const size_t snapshot_count =
        snapshots != header.MemberEnd() && snapshots->value.IsArray() ? snapshots->value.Size() : 0;
    // Adds up comparisons, 1 for each phase record; records of another kind, such as failures, add
    // 0.
    size_t phase_records = 0;
    for (const ResultLine& record : results->records)
      phase_records += string_member(record.json, "record") == "phase";
    fmt::print(out, "{} date={} commit={} snapshots={} phaseRecords={}{}\n", name,
               string_member(header, "date").value_or("unknown"),
               string_member(header, "commit").value_or("none"), snapshot_count, phase_records,
               results->summary ? "" : " incomplete");
  }
  return {};
}

}  // namespace vexa
