/*
 * Checks the SHA-256 hasher against published digests, then against itself with one message fed in
 * two pieces.
 */
#include "support/sha256.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vexa {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string digest(std::string_view text) {
  Sha256 h;
  h.write(bytes(text));
  return sha256_hex(h.finish());
}

// The test vectors of FIPS 180-4's examples and NIST's validation suite.
TEST(Sha256, StandardVectors) {
  struct Case {
    std::string message;
    std::string_view hex;
  };
  // The lengths reach different padding cases: 56 bytes push the length field into a second block,
  // 112 leave 48 waiting, and a million is exactly 15625 blocks, so the padding forms a block of
  // its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest(c.message), c.hex) << c.message.size();
}

// Any split of the input gives the digest of the whole, across block edges.
TEST(Sha256, PiecesGiveTheWholeDigest) {
  std::string message;
  // 200 bytes are three blocks and 8 bytes over, so write() meets both whole blocks and a
  // remainder.
  for (int i = 0; i < 200; ++i) message += static_cast<char>('a' + i % 26);
  const std::string whole = digest(message);
  // The splits lie on and beside the block edges 64 and 128, and at 55 and 56, where padding
  // starts to spill over. A split at 0 makes the first write() empty.
  for (size_t first : std::initializer_list<size_t>{0, 1, 55, 56, 63, 64, 65, 127, 128, 199}) {
    Sha256 h;
    h.write(bytes(std::string_view(message).substr(0, first)));
    h.write(bytes(std::string_view(message).substr(first)));
    EXPECT_EQ(sha256_hex(h.finish()), whole) << first;
  }
}

}  // namespace
}  // namespace vexa
