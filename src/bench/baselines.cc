/*
 * Keeps copies of result files under names in a per-user folder and lists them again. The
 * environment is read anew at each call: baselines_folder picks the folder, baseline_path adds the
 * name and extension, save_baseline copies a file there and list_baselines reads back whatever the
 * folder holds. Names are joined to the path as they stand, so callers pass ones that
 * valid_baseline_name accepts. Failures travel up as an ErrorChain, the system's reason first and
 * the step that failed as context around it.
 */
#include "bench/baselines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench/result_reading.h"
#include "support/atomic_file.h"
#include "support/os_error.h"
#include "support/output_stream.h"
#include "support/try.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// For std::filesystem, which hands its errors back as an error_code; os_failure does the same for
// errno values.
[[nodiscard]] ErrorChain file_failure(const std::error_code& error, const std::string& what) {
  return ErrorChain(error.message()).context(what);
}

[[nodiscard]] ErrorChain os_failure(int error, const std::string& what) {
  return ErrorChain(os_error_text(error)).context(what);
}

// Lets unique_ptr close the file on every return path. A null pointer never reaches the deleter,
// so a failed fopen needs no care here.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<fs::path, ErrorChain> baselines_folder() {
  // An empty value is no absolute path either and falls through to HOME. With XDG_DATA_HOME=data
  // and HOME=/home/u the result is /home/u/.local/share/vexa-bench/baselines. The folder is only
  // named here, not created.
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
  // Appended as text, since replace_extension would cut a dotted name: "v1.2" must give
  // "v1.2.jsonl", not "v1.jsonl".
  return *folder / (name + kBaselineExtension);
}

std::expected<fs::path, ErrorChain> save_baseline(const std::string& name,
                                                  const std::string& results) {
  std::expected<fs::path, ErrorChain> path = baseline_path(name);
  if (!path) return path;
  std::error_code error;
  // Creates missing parents too; a folder that already exists is no error.
  fs::create_directories(path->parent_path(), error);
  if (error)
    return std::unexpected(
        file_failure(error, fmt::format("create {}", path->parent_path().string())));
  // Through a unique temporary renamed over the target: two runs saving one
  // name at once each replace it whole, and a failed save (a full disk)
  // leaves the older baseline and no temporary. Copied by hand, since
  // std::filesystem::copy_file reports a failed write as EIO, losing the
  // system's reason.
  const auto failed = [&](ErrorChain cause) {
    // Every failure from here on gets this outer context, so the report names the baseline as well
    // as the step that failed.
    return std::unexpected(
        std::move(cause).context(fmt::format("save baseline {} as {}", name, path->string())));
  };
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(results.c_str(), "rb"));
  if (!in) return failed(os_failure(errno, fmt::format("open {}", results)));
  std::expected<AtomicFile, ErrorChain> out = AtomicFile::open(path->string());
  if (!out) return failed(std::move(out.error()));
  std::array<char, 1 << 16> buffer;
  // Cleared so that a value left over from the opens above is not taken for the reason of a failed
  // read.
  errno = 0;
  // A file of 100000 bytes comes as 65536, then 34464, then 0, which ends the loop. A short read
  // is still written in full.
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;)
    if (auto written = out->write({buffer.data(), n}); !written)
      return failed(std::move(written.error()));
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  // Without this check a truncated copy would be committed. EIO stands in when errno was left
  // unset.
  if (std::ferror(in.get()))
    return failed(os_failure(errno != 0 ? errno : EIO, fmt::format("read {}", results)));
  // Last on purpose: the older baseline is replaced only once every byte has been read and
  // written.
  if (auto committed = out->commit(); !committed) return failed(std::move(committed.error()));
  return path;
}

std::expected<void, ErrorChain> list_baselines(std::FILE* out) {
  VEXA_TRY(const fs::path folder, baselines_folder());
  std::error_code error;
  // No folder means no baseline was saved yet: an empty list, not a failure.
  if (!fs::is_directory(folder, error)) return {};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    if (entry.path().extension() == kBaselineExtension) files.push_back(entry.path());
  if (error) return std::unexpected(file_failure(error, fmt::format("list {}", folder.string())));
  // The directory iterator gives no fixed order; sorting makes the listing repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Undoes baseline_path: stem drops only the last extension, so "v1.2.jsonl" gives back "v1.2".
    const std::string name = file.stem().string();
    std::expected<ResultRecords, ErrorChain> results = read_result_file(file.string());
    // One damaged baseline costs its own line, not the whole listing; only a failed write to `out`
    // ends it early.
    if (!results) {
      if (auto written = write_output(
              out, fmt::format("{} unreadable: {}\n", name, results.error().message()));
          !written)
        return written;
      continue;
    }
    const rapidjson::Value& header = results->header.json;
    const auto snapshots = header.FindMember("snapshots");
    // A header whose snapshots member is absent or not an array counts as 0.
    const size_t snapshot_count =
        snapshots != header.MemberEnd() && snapshots->value.IsArray() ? snapshots->value.Size() : 0;
    size_t phase_records = 0;
    for (const ResultLine& record : results->records)
      phase_records += string_member(record.json, "record") == "phase";
    // A result file without a summary is marked at the end of its line, as in "main date=unknown
    // commit=none snapshots=3 phaseRecords=120 incomplete".
    const std::string line =
        fmt::format("{} date={} commit={} snapshots={} phaseRecords={}{}\n", name,
                    string_member(header, "date").value_or("unknown"),
                    string_member(header, "commit").value_or("none"), snapshot_count, phase_records,
                    results->summary ? "" : " incomplete");
    if (auto written = write_output(out, line); !written) return written;
  }
  return {};
}

}  // namespace vexa
