#include "bench/run_checks.h"

#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "bench/baselines.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// What the writer of a whole file adds around the target's name for its
// temporary: "." before, ".XXXXXX" after.
constexpr size_t kTemporaryNameExtra = std::string_view("..XXXXXX").size();

// `path` made absolute with its folder's symbolic links resolved, its last
// part kept: a link named *.json inside the corpus is read as a snapshot
// wherever it points.
[[nodiscard]] fs::path resolved_folder(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  if (error) return absolute.lexically_normal();
  return folder / absolute.filename();
}

[[nodiscard]] bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

std::optional<std::string> check_baseline_name_length(const std::string& name) {
  const size_t longest =
      NAME_MAX - std::string_view(kBaselineExtension).size() - kTemporaryNameExtra;
  if (name.size() <= longest) return std::nullopt;
  return fmt::format(
      "--save-baseline: the name has {} characters, more than the {} that fit a file name "
      "({}{} and its temporary copy, {} bytes at most)",
      name.size(), longest, "NAME", kBaselineExtension, NAME_MAX);
}

std::optional<std::string> check_output_outside_corpus(const std::string& output,
                                                       const std::vector<std::string>& paths) {
  if (fs::path(output).extension() != ".json") return std::nullopt;
  const fs::path result = resolved_folder(output);
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) continue;
    const fs::path folder = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error || !lies_inside(result, folder)) continue;
    return fmt::format(
        "-o {} lies in the corpus folder {}: the next run would read it as a snapshot "
        "(name it .jsonl or write it elsewhere)",
        output, path);
  }
  return std::nullopt;
}

}  // namespace vexa
