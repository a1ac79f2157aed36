/*
 * Hashes the program count and each program's length ahead of its words, so shifting a word
 * between neighbouring programs changes the hashed bytes.
 */
#include "result/row_fingerprint.h"

#include "support/siphash.h"

namespace vexa {

uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs) {
  SipHasher13 hasher;
  hasher.write_u64(programs.size());
  for (const std::vector<uint32_t>& program : programs) {
    hasher.write_u64(program.size());
    for (uint32_t word : program) hasher.write_u32(word);
  }
  return hasher.finish();
}

}  // namespace vexa
