#pragma once
// Writing to a program's standard output so that a lost line is never taken
// for success: every write and flush is checked, and a failure becomes an
// error value naming the stream and the system's reason.

#include <cstdio>
#include <expected>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// Points each of the descriptors 0, 1 and 2 that is closed at /dev/null,
/// opened for reading only: a write to a closed standard output then fails
/// (instead of landing in the next file the program opens as descriptor 1),
/// and is reported like any other failed write.
void reserve_standard_streams();

/// The failure of a write to the stream called `name`: "write {name}" over
/// the system's error, quiet for a broken pipe (the reader went away).
[[nodiscard]] ErrorChain output_error(std::string_view name, int error_number);

/// Writes all of `text` to `out`; the failure of the write as `output_error`.
[[nodiscard]] std::expected<void, ErrorChain> write_output(
    std::FILE* out, std::string_view text, std::string_view name = "standard output");

/// Flushes `out` and checks that everything written to it so far reached the
/// system; the failure as `output_error` (EIO when an earlier write failed
/// and the system's reason is gone).
[[nodiscard]] std::expected<void, ErrorChain> flush_output(
    std::FILE* out, std::string_view name = "standard output");

}  // namespace vexa
