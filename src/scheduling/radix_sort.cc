#include "scheduling/radix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

namespace vexa {
namespace {

// The widest digit: 2048 buckets, for the first pass over a large list.
constexpr unsigned kMaxDigitBits = 11;
constexpr size_t kMaxBuckets = size_t{1} << kMaxDigitBits;
// Below this a bucket's keys are sorted by insertion, cheaper than a pass.
constexpr size_t kInsertionSortMax = 24;

// A digit wide enough to leave about 8 keys a bucket: every pass walks its
// buckets three times, so a small list split 2048 ways would spend its
// passes on empty buckets.
[[nodiscard]] unsigned digit_bits(size_t keys) {
  return std::clamp(static_cast<unsigned>(std::bit_width(keys / 8)), 1u, kMaxDigitBits);
}

void insertion_sort(std::span<uint64_t> keys) {
  for (size_t i = 1; i < keys.size(); ++i) {
    const uint64_t key = keys[i];
    size_t j = i;
    for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
}

// Sorts `keys`, which agree on every bit at `high` and above, by the bits of
// `used` (every bit some key sets) below `high`, one digit a level.
void sort_below(std::span<uint64_t> keys, uint64_t used, unsigned high) {
  if (keys.size() <= kInsertionSortMax) {
    insertion_sort(keys);
    return;
  }
  const uint64_t below = high >= 64 ? used : used & ((uint64_t{1} << high) - 1);
  if (below == 0) return;
  // The digit's top is the highest bit still in use: bits no key sets are
  // skipped instead of sorted on.
  const auto top = static_cast<unsigned>(std::bit_width(below));
  const unsigned bits = digit_bits(keys.size());
  const unsigned low = top > bits ? top - bits : 0;
  const size_t buckets = size_t{1} << bits;
  const auto digit = [low, buckets](uint64_t key) { return (key >> low) & (buckets - 1); };

  std::array<size_t, kMaxBuckets> next;
  std::fill_n(next.begin(), buckets, 0);
  for (const uint64_t key : keys) ++next[digit(key)];
  // All in one bucket: nothing to move on this digit.
  if (next[digit(keys.front())] == keys.size()) return sort_below(keys, used, low);
  std::array<size_t, kMaxBuckets> end;
  size_t sum = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t count = next[b];
    next[b] = sum;
    sum += count;
    end[b] = sum;
  }
  // Every key is moved straight into its bucket, swapping out the key there.
  for (size_t b = 0; b < buckets; ++b) {
    while (next[b] < end[b]) {
      uint64_t key = keys[next[b]];
      for (size_t d = digit(key); d != b; d = digit(key)) std::swap(key, keys[next[d]++]);
      keys[next[b]++] = key;
    }
  }
  size_t begin = 0;
  for (size_t b = 0; b < buckets; ++b) {
    if (end[b] - begin > 1) sort_below(keys.subspan(begin, end[b] - begin), used, low);
    begin = end[b];
  }
}

}  // namespace

void radix_sort_in_place(std::span<uint64_t> keys) {
  uint64_t used = 0;
  for (const uint64_t key : keys) used |= key;
  sort_below(keys, used, 64);
}

}  // namespace vexa
