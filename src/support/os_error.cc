#include "support/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace vexa {

std::string os_error_text(int error_number) {
  // strerror_r is the GNU variant here: it returns the text, which may or may
  // not live in the buffer.
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace vexa
