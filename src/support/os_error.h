#pragma once
// The text of an operating-system error as the driver reports it under a
// context message: the system's description and its number.

#include <string>

namespace vexa {

/// "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace vexa
