#pragma once
// Fatal internal assertions: for states that correct code cannot reach. Input
// that a caller can get wrong is reported as an error value instead.

namespace vexa {

/// Prints "internal error: {text}" on standard error and aborts the process.
[[noreturn]] void fatal_internal(const char* text);

/// Aborts with `text` unless `condition` holds.
inline void internal_assert(bool condition, const char* text) {
  if (!condition) [[unlikely]]
    fatal_internal(text);
}

}  // namespace vexa
