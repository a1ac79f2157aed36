/*
 * Computes SHA-256 over input that arrives in pieces of any size. write() tops up a partly filled
 * block first, compresses whole blocks directly from the caller's bytes and keeps the remainder in
 * block_. finish() sends the padding through write() as well, so the last one or two blocks take
 * the same path, and then reads the digest out of state_. Padding changes the state, so a hasher
 * gives one digest only.
 */
#include "support/sha256.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace vexa {
namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

void Sha256::compress(const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (size_t i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  // Each later word mixes four earlier ones, the oldest 16 back; the unsigned sums wrap modulo
  // 2^32, as the algorithm requires.
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
    const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + s0 + majority;
  }
  // Adding to the previous state, rather than replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t used = 0;
  if (block_len_ > 0) {
    used = std::min(bytes.size(), block_.size() - block_len_);
    std::memcpy(block_.data() + block_len_, bytes.data(), used);
    block_len_ += used;
    // Still short of 64 bytes: all input is consumed, and falling through would reset block_len_
    // and lose the waiting bytes.
    if (block_len_ < block_.size()) return;
    compress(block_.data());
    block_len_ = 0;
  }
  for (; bytes.size() - used >= 64; used += 64) compress(bytes.data() + used);
  std::memcpy(block_.data(), bytes.data() + used, bytes.size() - used);
  block_len_ = bytes.size() - used;
}

std::array<uint8_t, 32> Sha256::finish() {
  // Taken before the padding goes through write(), which adds to length_.
  const uint64_t bits = length_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the bit length big-endian.
  std::array<uint8_t, 72> padding{};
  padding[0] = 0x80;
  // Counts the 0x80 byte too. With 3 bytes waiting it is 53, so 61 bytes of padding complete one
  // block; with 56 waiting it is 64, and 72 bytes, the whole array, run to the end of a second
  // block.
  const size_t zeros = (block_len_ < 56 ? 56 : 120) - block_len_;
  for (size_t i = 0; i < 8; ++i) padding[zeros + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  write(std::span(padding.data(), zeros + 8));
  std::array<uint8_t, 32> digest;
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  return digest;
}

std::string sha256_hex(const std::array<uint8_t, 32>& digest) {
  std::string hex;
  hex.reserve(64);
  for (uint8_t byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace vexa
