#pragma once
// The frame of every program's main: whatever the run does, it ends with an
// exit status that tells the truth and at most one "Error: " report.

#include <functional>

namespace vexa {

/// Runs `body`, which returns the program's exit status, and returns the
/// status to exit with:
/// - closed standard descriptors are reserved first (`reserve_standard_streams`);
/// - running out of memory ("Cannot allocate memory") or any other exception
///   that escapes `body` is reported as "Error: " and exits 1, never an abort;
/// - standard output is flushed and checked last: a run that returned 0 but
///   could not write all its output exits 1 (quietly for a broken pipe).
[[nodiscard]] int run_program(const std::function<int()>& body) noexcept;

}  // namespace vexa
