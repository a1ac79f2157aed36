#pragma once
// An option set of a run: a space-separated list of vexa-tests options, parsed
// by vexa-tests' own command-line parser.

#include <expected>
#include <string>

#include "app/arguments.h"

namespace vexa {

/// The vexa-tests arguments an option set gives, its snapshot path and run
/// counts left for the caller. Fails with the parser's message when a word is
/// no vexa-tests option, or names one the run sets itself (--phase, --warmup,
/// --iterations), or one that has no place in a result record (--dump-tile,
/// --help, --version).
[[nodiscard]] std::expected<Arguments, std::string> parse_option_set(const std::string& options);

}  // namespace vexa
