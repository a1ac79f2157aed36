#pragma once
// What a program's run returns, and the one way a failed run ends: "Error: "
// and the failure's long form on standard error, exit status 1.

#include <cstdio>
#include <expected>

#include <fmt/format.h>

#include "support/error_chain.h"
#include "support/output_stream.h"

namespace vexa {

/// A value or a failure with the context it travelled through.
template <class T>
using ProgramResult = std::expected<T, ErrorChain>;

/// Writes "Error: " and the long form of `failure` on `err`, unless the
/// failure is quiet (a broken pipe).
inline void report_failure(const ErrorChain& failure, std::FILE* err) {
  if (failure.notice() == FailureNotice::Quiet) return;
  fmt::print(err, "Error: {}\n", failure.long_form());
  std::fflush(err);
}

/// Flushes `out`; then the exit status of `done`: 0, or 1 after reporting
/// the failure on `err`. A run whose output did not all reach `out` has
/// failed too.
[[nodiscard]] inline int exit_status(const ProgramResult<void>& done, std::FILE* out,
                                     std::FILE* err) {
  const ProgramResult<void> flushed = flush_output(out);
  const ProgramResult<void>& outcome = done ? flushed : done;
  if (outcome) return 0;
  report_failure(outcome.error(), err);
  return 1;
}

}  // namespace vexa
