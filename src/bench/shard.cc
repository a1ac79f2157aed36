/*
 * Assigns each pair of snapshot and option set to a shard by hash alone, so the result depends
 * neither on list order nor on the other pairs.
 */
#include "bench/shard.h"

#include <charconv>

#include <fmt/format.h>

#include "support/siphash.h"

namespace vexa {
namespace {

// Fixed keys: changing them reshuffles every shard.
constexpr uint64_t kShardKey0 = 0x7665'7861'2d62'656eULL;  // "vexa-ben"
constexpr uint64_t kShardKey1 = 0x6368'2d73'6861'7264ULL;  // "ch-shard"

// Digits only, so signs and spaces fail; leading zeros pass. A number too large for size_t fails
// through the error of from_chars.
[[nodiscard]] bool parse_count(std::string_view text, size_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

void write_text(SipHasher13& hasher, std::string_view text) {
  hasher.write_u64(text.size());
  hasher.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  const size_t slash = text.find('/');
  Shard shard;
  // The slash is tested first because the substr calls rely on it. 2/5 passes; 0/5, 6/5, 3/ and
  // 1/2/3 fail. A count of 0 fails too, as no index fits it.
  if (slash == std::string_view::npos || !parse_count(text.substr(0, slash), shard.index) ||
      !parse_count(text.substr(slash + 1), shard.count) || shard.index == 0 ||
      shard.index > shard.count)
    return std::unexpected(
        fmt::format("--shard: {} is not K/N with 1 <= K <= N", std::string(text)));
  return shard;
}

size_t shard_of(std::string_view snapshot, std::string_view options, size_t count) {
  SipHasher13 hasher(kShardKey0, kShardKey1);
  // Each part behind its length: ("ab", "c") and ("a", "bc") differ.
  write_text(hasher, snapshot);
  write_text(hasher, options);
  // The count must not be 0. A hash of 17 with 5 shards gives 17 % 5 + 1 = 3.
  return static_cast<size_t>(hasher.finish() % count) + 1;
}

}  // namespace vexa
