#pragma once
// SipHash-1-3 with caller-chosen keys (the system uses both keys zero), fed
// incrementally. Integers are fed little-endian.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

/// Incremental SipHash-1-3: one compression round per block, three at the end.
class SipHasher13 {
 public:
  /// A hasher with the two 64-bit keys (both zero by default).
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  /// Feeds raw bytes.
  void write(std::span<const uint8_t> bytes);
  /// Feeds an integer as its little-endian bytes.
  void write_u16(uint16_t v);
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);

  /// The hash of everything fed so far; the hasher stays usable.
  [[nodiscard]] uint64_t finish() const;

 private:
  void absorb(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // bytes not yet forming a whole block, little-endian
  size_t tail_len_ = 0;  // number of such bytes (0..7)
  uint64_t length_ = 0;  // total bytes fed
};

}  // namespace vexa
