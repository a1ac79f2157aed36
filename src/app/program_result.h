#pragma once
// What a program's run returns, and the one way a failed run ends: "Error: "
// and the failure's long form on standard error, exit status 1.

#include <cstdio>
#include <expected>

#include <fmt/format.h>

#include "support/error_chain.h"

namespace vexa {

/// A value or a failure with the context it travelled through.
template <class T>
using ProgramResult = std::expected<T, ErrorChain>;

/// Flushes `out`; then the exit status of `done`: 0, or 1 after writing
/// "Error: " and the failure's long form on `err`.
[[nodiscard]] inline int exit_status(const ProgramResult<void>& done, std::FILE* out,
                                     std::FILE* err) {
  std::fflush(out);
  if (done) return 0;
  fmt::print(err, "Error: {}\n", done.error().long_form());
  std::fflush(err);
  return 1;
}

}  // namespace vexa
