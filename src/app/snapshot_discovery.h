#pragma once
// The snapshots a run covers: the paths given, folders searched recursively.

#include <string>
#include <vector>

namespace vexa {

/// Every path of `paths` in order: a folder stands for its `*.json` files at
/// any depth, in sorted order; anything else (a file, or a path that does not
/// exist, which then fails as a snapshot) for itself. Paths keep the form they
/// were given in, e.g. "corpus" gives "corpus/a.json".
[[nodiscard]] std::vector<std::string> find_snapshots(const std::vector<std::string>& paths);

}  // namespace vexa
