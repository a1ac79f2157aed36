#pragma once
// SHA-256 (FIPS 180-4), fed incrementally: the content digest by which result
// files name their snapshots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vexa {

/// Incremental SHA-256.
class Sha256 {
 public:
  /// Feeds raw bytes.
  void write(std::span<const uint8_t> bytes);

  /// The digest of everything fed; the hasher must not be fed afterwards.
  [[nodiscard]] std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> block_{};
  size_t block_len_ = 0;  // bytes waiting in block_ (0..63)
  uint64_t length_ = 0;   // total bytes fed
};

/// The digest as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(const std::array<uint8_t, 32>& digest);

}  // namespace vexa
