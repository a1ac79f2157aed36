#pragma once
// Text from outside the program as a JSON string literal.

#include <string>
#include <string_view>

namespace vexa {

/// `text` quoted and escaped as a JSON string, its ill-formed UTF-8 replaced
/// by U+FFFD first, so that a strict reader can decode every record.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace vexa
