#pragma once
// Writing the page so that a reader never sees half a file and a failed run
// leaves no file behind: the text goes to a temporary file beside the target,
// which is renamed over the target only when it is complete.

#include <expected>
#include <string>
#include <string_view>

#include "support/error_chain.h"

namespace vexa {

/// Writes `text` to `path` through a temporary file in the same folder. A
/// failure is the context "write {path}" over the system's error; the
/// temporary file is removed and `path` is left as it was.
[[nodiscard]] std::expected<void, ErrorChain> write_file_replacing(const std::string& path,
                                                                   std::string_view text);

}  // namespace vexa
