#pragma once
// Loading the snapshot at start-up: open, read, validate, and the optional
// first-iteration-only rewrite.

#include <expected>
#include <string>

#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// Opens `path`, reads it through the snapshot reader and validates it. An
/// open failure is the context "open {path}" over the system's error, a read
/// or decode failure "parse {path}" over the reader's message; a validation
/// failure is passed up as its own text.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, ErrorChain> load_snapshot(
    const std::string& path);

/// Cuts every transfer's source addresses to the first Repeat iteration's
/// (validation has ensured there is one).
void keep_first_iteration(ExchangeScheduleSnapshot& snapshot);

}  // namespace vexa
