#pragma once
// The version every program of the project prints after its name, with the
// commit it was built from.

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

/// The programs' version.
inline constexpr const char* kVersion = "0.1.0";

/// Whether the source tree had uncommitted changes when the programs were built.
enum class SourceChanges { Clean, Dirty, Unknown };

/// The source tree the programs were built from, read again at every build.
struct SourceState {
  /// `git rev-parse HEAD`; none outside a checkout.
  std::optional<std::string> commit;
  /// Whether `git status --porcelain` listed anything; Unknown outside a checkout.
  SourceChanges changes = SourceChanges::Unknown;
};

/// The state recorded by the last build (generated from build_version.cc.in).
[[nodiscard]] SourceState source_state();

/// What `--version` prints for `program`: "vexa-tests 0.1.0 (commit 1a2b3c4d5e6f, dirty)",
/// "(commit 1a2b3c4d5e6f)" for a clean tree, "(commit unknown)" outside a checkout.
[[nodiscard]] std::string version_text(std::string_view program);

}  // namespace vexa
