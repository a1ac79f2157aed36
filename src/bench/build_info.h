#pragma once
// The build that made this executable, as the result file's header records it.

#include <optional>
#include <string>

namespace vexa {

/// The build's commit, compiler, flags and allocator.
struct BuildInfo {
  /// `git rev-parse HEAD` of the source tree at the last build; none outside a checkout.
  std::optional<std::string> commit;
  /// Whether the tree had uncommitted changes at the last build; none outside a checkout.
  std::optional<bool> dirty;
  /// Compiler identifier and version, e.g. "GNU 12.2.0".
  std::string compiler;
  /// The C++ flags of the build type, e.g. "-O2 -g -DNDEBUG".
  std::string flags;
  /// CMake's build type, e.g. "RelWithDebInfo"; "" when none was chosen.
  std::string build_type;
  /// The allocator the programs are linked with: "mimalloc" or "system".
  std::string allocator;
  /// The Python interpreter the build found for the comparison script (the
  /// system's, whose packages `make` installs), e.g. "/usr/bin/python3".
  std::string python;
};

/// This executable's build.
[[nodiscard]] BuildInfo build_info();

}  // namespace vexa
