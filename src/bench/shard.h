#pragma once
// Sharding a run over machines: a stable partition of the (snapshot, option
// set) list, so that N runs with the same corpus cover it exactly once.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vexa {

/// Shard `index` (1-based) of `count`.
struct Shard {
  size_t index = 1;
  size_t count = 1;
  bool operator==(const Shard&) const = default;
};

/// Parses "K/N" with 1 <= K <= N, both plain decimal; the error is the message.
[[nodiscard]] std::expected<Shard, std::string> parse_shard(std::string_view text);

/// The shard (1-based, of `count`) of one snapshot path, exactly as given, and
/// option set: SipHash-1-3 under a fixed key, so every machine agrees.
[[nodiscard]] size_t shard_of(std::string_view snapshot, std::string_view options, size_t count);

}  // namespace vexa
