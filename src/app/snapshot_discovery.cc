/*
 * Expands the given paths into one flat list of snapshot files; a path that is no folder passes
 * through unopened, for the loader to judge.
 */
#include "app/snapshot_discovery.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vexa {

std::vector<std::string> find_snapshots(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const std::string& path : paths) {
    std::error_code error;
    // With an error_code this does not throw: a missing path is simply no directory and is kept.
    if (!fs::is_directory(path, error)) {
      found.push_back(path);
      continue;
    }
    std::vector<std::string> inside;
    // An unreadable subfolder is skipped rather than ending the search.
    for (fs::recursive_directory_iterator
             it(path, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".json" && !it->is_directory(error))
        inside.push_back(it->path().generic_string());
    }
    // Directory order is unspecified, so each folder's files are sorted by themselves; folders
    // keep the order of `paths`, and a file reached twice is listed twice.
    std::sort(inside.begin(), inside.end());
    found.insert(found.end(), inside.begin(), inside.end());
  }
  return found;
}

}  // namespace vexa
