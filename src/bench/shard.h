#pragma once
// Sharding a run over machines: a partition of the (snapshot, option set)
// list that every shard computes alike from the same corpus, balanced by the
// snapshots' sizes so that the shards take about the same time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

/// Shard `index` (1-based) of `count`.
struct Shard {
  size_t index = 1;
  size_t count = 1;
  bool operator==(const Shard&) const = default;
};

/// Parses "K/N" with 1 <= K <= N, both plain decimal; the error is the message.
[[nodiscard]] std::expected<Shard, std::string> parse_shard(std::string_view text);

/// One (snapshot, option set) pair of the corpus and the bytes it weighs.
struct ShardItem {
  /// The snapshot path exactly as found.
  std::string_view snapshot;
  std::string_view options;
  /// The snapshot file's size; 0 when it cannot be read.
  uint64_t size = 0;
};

/// The shard (1-based, of `count`) of every item, in the order given: the
/// items sorted by snapshot path, then option set (byte order), are taken
/// largest first (a stable sort) and each goes to the shard with the fewest
/// bytes so far, the lowest index on a tie. Only the items decide, not their
/// order, so every machine given the same corpus agrees.
[[nodiscard]] std::vector<size_t> assign_shards(std::span<const ShardItem> items, size_t count);

/// The environment variables a shard index may come from; none where unset
/// or empty.
struct ShardEnvironment {
  std::optional<std::string> vexa_bench_shard;
  std::optional<std::string> slurm_array_task_id;
  std::optional<std::string> slurm_array_task_count;
  std::optional<std::string> slurm_array_task_min;
  std::optional<std::string> job_completion_index;
};

/// The process's own environment.
[[nodiscard]] ShardEnvironment shard_environment();

/// The shard a run covers, from the first source present: `option` (the
/// text of --shard), VEXA_BENCH_SHARD=K/N, a Slurm job array (K is the task
/// ID's place from SLURM_ARRAY_TASK_MIN, N is SLURM_ARRAY_TASK_COUNT), or
/// JOB_COMPLETION_INDEX (0-based) with N from `shards` (--shards). None when
/// no source is present (JOB_COMPLETION_INDEX without --shards is none).
/// The error, a usage message, names the malformed or out-of-range source,
/// or a --shards that the chosen source contradicts or that has no index.
[[nodiscard]] std::expected<std::optional<Shard>, std::string> choose_shard(
    const std::optional<std::string>& option, std::optional<size_t> shards,
    const ShardEnvironment& environment);

}  // namespace vexa
