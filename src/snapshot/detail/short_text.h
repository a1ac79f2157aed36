#pragma once
// Equality of the short texts that field and variant names are, for both
// snapshot readers: compared as overlapping words, since a library call per
// key would cost more than the key.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::snapshot_detail {

/// The `Word` stored at `p`, whatever its alignment.
template <class Word>
[[nodiscard]] inline Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

/// Whether the `n` bytes at `a` and at `b` are equal; names are at most 16
/// bytes, compared as two overlapping words each.
[[nodiscard]] inline bool same_text(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8)
    return load_word<uint64_t>(a) == load_word<uint64_t>(b) &&
           load_word<uint64_t>(a + n - 8) == load_word<uint64_t>(b + n - 8);
  if (n >= 4)
    return load_word<uint32_t>(a) == load_word<uint32_t>(b) &&
           load_word<uint32_t>(a + n - 4) == load_word<uint32_t>(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace vexa::snapshot_detail
