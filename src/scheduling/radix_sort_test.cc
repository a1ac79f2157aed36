/*
 * Sorts generated keys with the in-place sort and a copy of them with `std::sort`, and expects
 * equal arrays. Each table row supplies a key count and a drawing function, and one parameterized
 * body runs them all, so a new key distribution needs only a new row. The rows differ in size and
 * in which bits are set, because those two decide the digit widths and when insertion takes over.
 */
#include "scheduling/radix_sort.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// A key drawn by `draw`, many of them, so a case reaches every pass.
struct SortCase {
  std::string name;
  size_t count;
  std::function<uint64_t(std::mt19937_64&, size_t)> draw;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class RadixSortInPlace : public testing::TestWithParam<SortCase> {};

TEST_P(RadixSortInPlace, SortsAsStdSortDoes) {
  const SortCase& c = GetParam();
  // The fixed seed draws the same keys on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < c.count; ++i) keys.push_back(c.draw(rng, i));
  std::vector<uint64_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  radix_sort_in_place(keys);
  EXPECT_EQ(keys, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadixSortInPlace,
    testing::Values(
        SortCase{"Empty", 0, [](std::mt19937_64& r, size_t) { return r(); }},
        SortCase{"One", 1, [](std::mt19937_64& r, size_t) { return r(); }},
        SortCase{"JustAboveInsertion", 25, [](std::mt19937_64& r, size_t) { return r(); }},
        SortCase{"AllSixtyFourBits", 20000, [](std::mt19937_64& r, size_t) { return r(); }},
        // Dependency edges: an index in each half, the bits between unused.
        SortCase{"PackedPairs", 50000,
                 [](std::mt19937_64& r, size_t) { return (r() % 3000) << 32 | (r() % 3000); }},
        SortCase{"ManyRepeats", 30000, [](std::mt19937_64& r, size_t) { return r() % 7 << 40; }},
        SortCase{"AllEqual", 1000, [](std::mt19937_64&, size_t) { return uint64_t{0x1234} << 20; }},
        SortCase{"OnlyTopBitDiffers", 1000,
                 [](std::mt19937_64& r, size_t) { return (r() & 1) << 63 | 5; }},
        SortCase{"Ascending", 5000, [](std::mt19937_64&, size_t i) { return uint64_t{i} * 977; }},
        SortCase{"Descending", 5000,
                 [](std::mt19937_64&, size_t i) { return (uint64_t{1} << 50) - i * 131; }},
        // Boundary keys: an address above a position and an end bit.
        SortCase{"AddressesAbovePositions", 4000, [](std::mt19937_64& r, size_t i) {
                   // The fields cannot overlap: `i` is below 4000, so position and end bit stay
                   // under 8000, below bit 13, while the address starts at bit 35 (a multiple of
                   // 64 shifted by 29).
                   return (r() % 600 * 64) << 29 | uint64_t{i} << 1 | (r() & 1);
                 }}));

}  // namespace
}  // namespace vexa
