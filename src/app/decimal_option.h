#pragma once
// The command-line integer check shared by the executables: plain decimal
// digits that fit their type.

#include <charconv>
#include <limits>
#include <string>

#include <CLI/CLI.hpp>

namespace vexa {

// Integers on the command line are plain decimal digits that fit their type.
// The parser's own conversion would also take signs, hexadecimal, octal and
// leading spaces, and saturate values past 64 bits.
/// Accepts only plain decimal digits whose value fits `T`.
template <class T>
[[nodiscard]] CLI::Validator decimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        T value{};
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        const bool digits_only =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits_only || error != std::errc() || stop != end)
          return "value " + text + " is not a decimal integer in 0.." +
                 std::to_string(std::numeric_limits<T>::max());
        return {};
      },
      "", "decimal");
}

}  // namespace vexa
