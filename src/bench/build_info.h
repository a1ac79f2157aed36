#pragma once
// The build that made this executable, as the result file's header records it.

#include <optional>
#include <string>

namespace vexa {

/// The build's commit, compiler and flags, fixed when the build was configured.
struct BuildInfo {
  /// `git rev-parse HEAD` of the source tree; none outside a checkout.
  std::optional<std::string> commit;
  /// Compiler identifier and version, e.g. "GNU 12.2.0".
  std::string compiler;
  /// The C++ flags of the build type, e.g. "-O2 -g -DNDEBUG".
  std::string flags;
  /// The Python interpreter the build found for the comparison script (the
  /// system's, whose packages `make` installs), e.g. "/usr/bin/python3".
  std::string python;
};

/// This executable's build.
[[nodiscard]] BuildInfo build_info();

}  // namespace vexa
