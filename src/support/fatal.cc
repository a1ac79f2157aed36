/*
 * Writes the message and flushes it before abort(), which may not flush streams.
 */
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vexa {

void fatal_internal(const char* text) {
  std::fprintf(stderr, "internal error: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexa
