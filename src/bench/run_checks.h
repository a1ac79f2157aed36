#pragma once
// Checks of a run's command line that look past the words themselves, made
// before anything runs: a run that can only fail, or that spoils the next
// one, is refused at once as a usage error.

#include <optional>
#include <string>
#include <vector>

namespace vexa {

/// Nothing when baseline `name`'s file, and the temporary file written
/// beside it while saving, fit the system's limit on a file name; else the
/// usage message.
[[nodiscard]] std::optional<std::string> check_baseline_name_length(const std::string& name);

/// Nothing unless the result file `output` is named *.json and lies inside
/// one of the folders among `paths`, where the next run's search would take
/// it for a snapshot; then the usage message.
[[nodiscard]] std::optional<std::string> check_output_outside_corpus(
    const std::string& output, const std::vector<std::string>& paths);

}  // namespace vexa
