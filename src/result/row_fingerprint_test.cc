/*
 * Compares the fingerprint with a hash of hand-written bytes, which pins the order and width of
 * the hashed fields.
 */
#include "result/row_fingerprint.h"

#include <gtest/gtest.h>

#include "support/siphash.h"

namespace vexa {
namespace {

TEST(RowFingerprint, HashesCountsThenWords) {
  const std::vector<std::vector<uint32_t>> programs = {{0x43A00000}, {}};
  SipHasher13 expected;
  // Little-endian: count 2, length 1, the word, length 0.
  const uint8_t bytes[] = {2, 0, 0,    0,    0,    0,    0, 0, 1, 0, 0, 0, 0, 0,
                           0, 0, 0x00, 0x00, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.write(bytes);
  EXPECT_EQ(row_fingerprint(programs), expected.finish());
}

}  // namespace
}  // namespace vexa
