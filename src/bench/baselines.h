#pragma once
// Named baselines: result files stored under
// $XDG_DATA_HOME/vexa-bench/baselines/NAME.jsonl (~/.local/share by default),
// outside any checkout.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "support/error_chain.h"

namespace vexa {

/// How a baseline's file name ends.
inline constexpr const char* kBaselineExtension = ".jsonl";

/// The folder of the baselines: $XDG_DATA_HOME when it is an absolute path,
/// else $HOME/.local/share, then vexa-bench/baselines.
[[nodiscard]] std::expected<std::filesystem::path, ErrorChain> baselines_folder();

/// Where the baseline `name` (a valid name) is stored.
[[nodiscard]] std::expected<std::filesystem::path, ErrorChain> baseline_path(
    const std::string& name);

/// Copies the result file `results` to the baseline `name`, replacing an
/// older one whole (a save that fails leaves the older one); the stored path.
[[nodiscard]] std::expected<std::filesystem::path, ErrorChain> save_baseline(
    const std::string& name, const std::string& results);

/// Writes one line per stored baseline to `out`, sorted by name: its name,
/// date, commit, snapshot count and phase record count.
[[nodiscard]] std::expected<void, ErrorChain> list_baselines(std::FILE* out);

}  // namespace vexa
