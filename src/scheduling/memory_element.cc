/*
 * Maps addresses to memory elements and tells whether two address spans meet in one, by walking
 * their ascending element lists together.
 */
#include "scheduling/memory_element.h"

#include <algorithm>

namespace vexa {

ExchangeMemoryElement memory_element_of(uint32_t address) {
  // The range below 0x80000 holds 32 elements of 16384, so 0x7FFFF gives {false, 31} and 0x80000
  // restarts at {true, 0}.
  if (address < 0x80000u) return {false, address / 16384};
  return {true, (address - 0x80000u) / 32768};
}

std::vector<ExchangeMemoryElement> memory_elements(uint32_t address, uint32_t words) {
  std::vector<ExchangeMemoryElement> out;
  for_each_memory_element(address, words, [&](ExchangeMemoryElement e) { out.push_back(e); });
  return out;
}

bool spans_share_effective_memory_element(uint32_t first_address, uint32_t first_words,
                                          uint32_t second_address, uint32_t second_words) {
  // Both lists are ascending: walk them together.
  const std::vector<ExchangeMemoryElement> a = memory_elements(first_address, first_words);
  bool shared = false;
  size_t i = 0;
  for_each_memory_element(second_address, second_words, [&](ExchangeMemoryElement e) {
    // The callback cannot stop the iteration, so calls after a match return at once.
    if (shared) return;
    while (i < a.size() && a[i] < e) ++i;
    if (i < a.size() && a[i] == e) shared = true;
  });
  return shared;
}

}  // namespace vexa
