#pragma once
// Writing a result file of vexa-explore in one piece.

#include <expected>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// Writes `text` to `path`, replacing it. A failure is the context
/// "write {path}" over the system's error.
std::expected<void, ErrorChain> write_text_file(const std::string& path, std::string_view text);

}  // namespace vexa
