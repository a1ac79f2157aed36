#pragma once
// The frame of every program's main: whatever the run does, it ends with an
// exit status that tells the truth and at most one "Error: " report.

#include <functional>
#include <sstream>

namespace vexa {

/// Runs `body`, which returns the program's exit status, and returns the
/// status to exit with:
/// - closed standard descriptors are reserved first (`reserve_standard_streams`);
/// - running out of memory ("Cannot allocate memory") or any other exception
///   that escapes `body` is reported as "Error: " and exits 1, never an abort;
/// - standard output is flushed and checked last: a run that returned 0 but
///   could not write all its output exits 1 (quietly for a broken pipe).
[[nodiscard]] int run_program(const std::function<int()>& body) noexcept;

/// Writes what the command-line parser printed into `shown` (help, version)
/// to standard output and flushes it: 0, or 1 after reporting a failed write.
/// The parser writes through a stream of its own, which would lose the
/// system's reason for a failed write.
[[nodiscard]] int show_parser_output(const std::ostringstream& shown);

}  // namespace vexa
