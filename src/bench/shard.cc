/*
 * Settles which part of a corpus run this process covers and splits the corpus to match.
 * shard_environment copies the variables into a plain struct, and choose_shard works from that
 * struct and the command-line values alone, without reading the process environment itself.
 * assign_shards numbers its shards from 1, as Shard::index does, so the two can be compared
 * directly.
 */
#include "bench/shard.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

namespace vexa {
namespace {

// Signs, spaces and an empty text are refused, while leading zeros pass: 007 is 7. from_chars
// reports a number too large for size_t as an error, so it fails here instead of wrapping.
[[nodiscard]] bool parse_count(std::string_view text, size_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

[[nodiscard]] std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

[[nodiscard]] std::unexpected<std::string> not_decimal(std::string_view name,
                                                       const std::string& value) {
  return std::unexpected(fmt::format("{}: {} is not a decimal number", name, value));
}

// Needs slurm_array_task_id to be set, since it is dereferenced at once; choose_shard calls this
// under that condition.
[[nodiscard]] std::expected<std::optional<Shard>, std::string> slurm_shard(
    const ShardEnvironment& env) {
  size_t id = 0, count = 0, min = 0;
  if (!parse_count(*env.slurm_array_task_id, id))
    return not_decimal("SLURM_ARRAY_TASK_ID", *env.slurm_array_task_id);
  if (!env.slurm_array_task_count)
    return std::unexpected(
        std::string("SLURM_ARRAY_TASK_COUNT is not set: the shard count of SLURM_ARRAY_TASK_ID"));
  if (!parse_count(*env.slurm_array_task_count, count))
    return not_decimal("SLURM_ARRAY_TASK_COUNT", *env.slurm_array_task_count);
  if (!env.slurm_array_task_min)
    return std::unexpected(std::string(
        "SLURM_ARRAY_TASK_MIN is not set: the first task ID, from which SLURM_ARRAY_TASK_ID "
        "counts"));
  if (!parse_count(*env.slurm_array_task_min, min))
    return not_decimal("SLURM_ARRAY_TASK_MIN", *env.slurm_array_task_min);
  if (count == 0) return std::unexpected(std::string("SLURM_ARRAY_TASK_COUNT: 0 is not a count"));
  // The id < min test comes first because the unsigned id - min would wrap. With min 5 and count
  // 4, IDs 5 to 8 pass, and ID 7 becomes shard 3 of 4.
  if (id < min || id - min >= count)
    return std::unexpected(fmt::format(
        "SLURM_ARRAY_TASK_ID: {} is outside the array of SLURM_ARRAY_TASK_COUNT={} tasks from "
        "SLURM_ARRAY_TASK_MIN={}",
        id, count, min));
  return Shard{id - min + 1, count};
}

}  // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  const size_t slash = text.find('/');
  Shard shard;
  // A second slash lands in the count's text and fails its digit check, so 1/2/3 is refused. K >=
  // 1 and K <= N together rule out N = 0.
  if (slash == std::string_view::npos || !parse_count(text.substr(0, slash), shard.index) ||
      !parse_count(text.substr(slash + 1), shard.count) || shard.index == 0 ||
      shard.index > shard.count)
    return std::unexpected(
        fmt::format("--shard: {} is not K/N with 1 <= K <= N", std::string(text)));
  return shard;
}

std::vector<size_t> assign_shards(std::span<const ShardItem> items, size_t count) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const ShardItem &x = items[a], &y = items[b];
    if (x.size != y.size) return x.size > y.size;
    if (x.snapshot != y.snapshot) return x.snapshot < y.snapshot;
    if (x.options != y.options) return x.options < y.options;
    return a < b;
  });
  // A count of 0 is treated as 1, because min_element over no totals would return the end
  // iterator, which the loop dereferences.
  std::vector<uint64_t> bytes(std::max<size_t>(count, 1));
  std::vector<size_t> shards(items.size());
  // Sizes 5, 4, 3, 3 over two shards: 5 goes to shard 1, 4 to shard 2, the next 3 to shard 2 (4 <
  // 5) and the last 3 to shard 1 (5 < 7), for totals of 8 and 7.
  for (size_t i : order) {
    // min_element keeps the first of equal totals: the lowest index.
    const auto lightest = std::min_element(bytes.begin(), bytes.end());
    *lightest += items[i].size;
    shards[i] = static_cast<size_t>(lightest - bytes.begin()) + 1;
  }
  return shards;
}

ShardEnvironment shard_environment() {
  return {variable("VEXA_BENCH_SHARD"), variable("SLURM_ARRAY_TASK_ID"),
          variable("SLURM_ARRAY_TASK_COUNT"), variable("SLURM_ARRAY_TASK_MIN"),
          variable("JOB_COMPLETION_INDEX")};
}

std::expected<std::optional<Shard>, std::string> choose_shard(
    const std::optional<std::string>& option, std::optional<size_t> shards,
    const ShardEnvironment& environment) {
  if (shards && *shards == 0) return std::unexpected(std::string("--shards must be nonzero"));
  std::expected<std::optional<Shard>, std::string> chosen = std::optional<Shard>();
  std::string source;
  if (option) {
    source = "--shard " + *option;
    std::expected<Shard, std::string> parsed = parse_shard(*option);
    if (!parsed) return std::unexpected(parsed.error());
    chosen = *parsed;
  } else if (environment.vexa_bench_shard) {
    source = "VEXA_BENCH_SHARD=" + *environment.vexa_bench_shard;
    std::expected<Shard, std::string> parsed = parse_shard(*environment.vexa_bench_shard);
    // The message of parse_shard names --shard, so it is worded anew for the variable.
    if (!parsed)
      return std::unexpected(fmt::format("VEXA_BENCH_SHARD: {} is not K/N with 1 <= K <= N",
                                         *environment.vexa_bench_shard));
    chosen = *parsed;
  } else if (environment.slurm_array_task_id) {
    // An unset count leaves this text incomplete, but then slurm_shard fails and the text is not
    // used.
    source = "SLURM_ARRAY_TASK_COUNT=" + environment.slurm_array_task_count.value_or("");
    chosen = slurm_shard(environment);
  } else if (shards) {
    if (!environment.job_completion_index)
      return std::unexpected(
          std::string("--shards needs the shard index: neither --shard, VEXA_BENCH_SHARD, "
                      "SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set"));
    size_t index = 0;
    if (!parse_count(*environment.job_completion_index, index))
      return not_decimal("JOB_COMPLETION_INDEX", *environment.job_completion_index);
    if (index >= *shards)
      return std::unexpected(
          fmt::format("JOB_COMPLETION_INDEX: {} is not below --shards {}", index, *shards));
    return Shard{index + 1, *shards};
  }
  // The order of the tests guards the dereferences: an error, no shard or no --shards returns
  // before the counts are compared. --shard 1/3 with --shards 4 gets past them and is refused.
  if (!chosen || !*chosen || !shards || (*chosen)->count == *shards) return chosen;
  return std::unexpected(
      fmt::format("--shards {} contradicts {}: {} shards", *shards, source, (*chosen)->count));
}

}  // namespace vexa
