#include "bench/machine_reference.h"

#include <algorithm>
#include <vector>

#include "support/siphash.h"

namespace vexa {
namespace {

// Sizes of the three parts, each about a millisecond or two on the machines
// the corpus is measured on. Each part follows the machine's speed in its own
// way; measured on a loaded machine, their sum tracked the scheduler's drift
// better than any one of them.
constexpr uint32_t kChaseSlots = 1u << 20;  // 4 MB, past the core's own caches
constexpr uint32_t kChaseSteps = 20'000;
constexpr uint32_t kBlocks = 4096;
constexpr uint32_t kBlockRounds = 4;

/// splitmix64: a fixed, portable sequence of keys.
uint64_t next_key(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

/// Sorting: keys from a fixed seed, allocated, sorted and hashed.
void sort_keys(SipHasher13& hasher) {
  uint64_t state = 20240501;
  std::vector<uint64_t> keys(kReferenceKeys);
  for (uint64_t& key : keys) key = next_key(state);
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); i += 64) hasher.write_u64(keys[i]);
}

}  // namespace

const std::vector<uint32_t>& chase_cycle() {
  static const std::vector<uint32_t> next = [] {
    std::vector<uint32_t> order(kChaseSlots);
    for (uint32_t i = 0; i < kChaseSlots; ++i) order[i] = i;
    uint64_t state = 7;
    for (uint32_t i = kChaseSlots - 1; i > 0; --i)
      std::swap(order[i], order[next_key(state) % (i + 1)]);
    std::vector<uint32_t> successor(kChaseSlots);
    for (uint32_t i = 0; i < kChaseSlots; ++i) successor[order[i]] = order[(i + 1) % kChaseSlots];
    return successor;
  }();
  return next;
}

namespace {

/// Memory latency: a walk along the cycle.
void chase_pointers(SipHasher13& hasher) {
  const std::vector<uint32_t>& next = chase_cycle();
  uint32_t at = 0;
  for (uint32_t step = 0; step < kChaseSteps; ++step) at = next[at];
  hasher.write_u32(at);
}

/// Allocation: many small blocks of pseudo-random sizes, filled and refilled.
void allocate_blocks(SipHasher13& hasher) {
  uint64_t state = 9;
  std::vector<std::vector<uint8_t>> blocks(kBlocks);
  for (uint32_t round = 0; round < kBlockRounds; ++round)
    for (std::vector<uint8_t>& block : blocks)
      block.assign(8 + next_key(state) % 248, static_cast<uint8_t>(round));
  for (const std::vector<uint8_t>& block : blocks)
    hasher.write_u32(static_cast<uint32_t>(block.size()));
}

}  // namespace

uint64_t run_machine_reference() {
  SipHasher13 hasher;
  sort_keys(hasher);
  chase_pointers(hasher);
  allocate_blocks(hasher);
  return hasher.finish();
}

}  // namespace vexa
