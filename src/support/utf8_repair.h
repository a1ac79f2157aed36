#pragma once
// Text from outside the program (paths, command words, system messages) made
// valid UTF-8 before it goes into a JSON string: a result file that a strict
// reader (Python's json) cannot decode is worth nothing.

#include <string>
#include <string_view>

namespace vexa {

/// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
/// maximal subpart (a lead byte and the continuation bytes that fit it), as
/// Unicode recommends; valid text comes back unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view bytes);

}  // namespace vexa
