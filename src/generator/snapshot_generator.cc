#include "generator/snapshot_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "fabric/exchange_error.h"
#include "generator/patterns.h"
#include "generator/prng.h"
#include "support/checked.h"
#include "support/os_error.h"

namespace vexa {
namespace {

[[nodiscard]] PhaseLimits phase_limits(const GeneratorOptions& options) {
  PhaseLimits limits;
  limits.tile_count = options.tile_count;
  limits.transfers = options.transfers;
  limits.min_words = options.min_words;
  limits.max_words = options.max_words;
  limits.max_iterations = options.max_iterations;
  limits.max_destinations = options.max_destinations;
  return limits;
}

[[nodiscard]] bool uses_pairs(const std::vector<PhasePattern>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [](PhasePattern p) {
    return p == PhasePattern::Pairable || p == PhasePattern::Paired;
  });
}

/// The failure of a snapshot too large to be held in memory.
[[nodiscard]] ErrorChain cannot_hold(const GeneratorOptions& options) {
  return ErrorChain(os_error_text(ENOMEM))
      .context(fmt::format("cannot hold a snapshot of --phases {} --transfers {}",
                           options.phase_count, options.transfers));
}

/// Bytes of the transfer records of the whole snapshot, at most the largest u64.
[[nodiscard]] uint64_t transfer_record_bytes(const GeneratorOptions& options) {
  const PhaseLimits limits = phase_limits(options);
  const size_t cycle = options.patterns.size();
  uint64_t transfers = 0;
  for (size_t j = 0; j < cycle; ++j) {
    // Phase i has pattern i % cycle.
    const uint64_t phases = options.phase_count / cycle + (j < options.phase_count % cycle ? 1 : 0);
    transfers = saturating_add(
        transfers, saturating_mul(phases, phase_transfer_count(options.patterns[j], limits)));
  }
  return saturating_mul(transfers, sizeof(ExchangeScheduleTransfer));
}

}  // namespace

std::expected<void, std::string> check_generator_options(const GeneratorOptions& options) {
  if (options.tile_count < 2 || options.tile_count > kC600TileCount)
    return std::unexpected(
        fmt::format("--tiles {} is outside 2..{}", options.tile_count, kC600TileCount));
  if (options.min_words < 1 || options.min_words > kMaximumTransferWords)
    return std::unexpected(
        fmt::format("--min-words {} is outside 1..{}", options.min_words, kMaximumTransferWords));
  if (options.max_words < options.min_words || options.max_words > kMaximumTransferWords)
    return std::unexpected(fmt::format("--max-words {} is outside {}..{}", options.max_words,
                                       options.min_words, kMaximumTransferWords));
  if (options.max_iterations < 2)
    return std::unexpected(fmt::format("--max-iterations {} is below 2", options.max_iterations));
  if (options.max_destinations < 2)
    return std::unexpected(
        fmt::format("--max-destinations {} is below 2", options.max_destinations));
  if (options.patterns.empty()) return std::unexpected(std::string("--pattern names no pattern"));
  if (options.phase_id_step < 1)
    return std::unexpected(std::string("--phase-id-step must be at least 1"));
  if (options.phase_count > 0 &&
      options.first_phase_id + uint64_t{options.phase_count - 1} * options.phase_id_step >
          UINT32_MAX)
    return std::unexpected(std::string("phase identifiers do not fit 32 bits"));
  if (uses_pairs(options.patterns)) {
    const PairedWordRange range = paired_word_range(phase_limits(options));
    if (range.lo > range.hi)
      return std::unexpected(fmt::format(
          "pairable and paired phases need a multiple of 4 of at least 128 words within "
          "--min-words {} and --max-words {}",
          options.min_words, options.max_words));
  }
  return {};
}

std::expected<ExchangeScheduleSnapshot, ErrorChain> generate_snapshot(
    const GeneratorOptions& options) {
  if (std::expected<void, std::string> checked = check_generator_options(options); !checked)
    return std::unexpected(ErrorChain(std::move(checked.error())));

  // Records past what a process can address are refused before any is made.
  if (transfer_record_bytes(options) >
      static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return std::unexpected(cannot_hold(options));

  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = kSnapshotSchemaVersion;
  snapshot.tile_count = options.tile_count;
  const PhaseLimits limits = phase_limits(options);
  // The phase list and each phase's transfers are reserved whole, as they
  // will be filled: a count that memory cannot hold fails there, at once,
  // rather than after memory has filled up.
  try {
    snapshot.phases.reserve(options.phase_count);
    for (uint32_t i = 0; i < options.phase_count; ++i) {
      // Each phase has its own stream, so changing the phase count or another
      // phase's pattern leaves a phase as it was.
      Prng rng = Prng::stream(options.seed, i);
      const PhasePattern pattern = options.patterns[i % options.patterns.size()];
      const auto phase = static_cast<ExchangePhaseId>(options.first_phase_id +
                                                      uint64_t{i} * options.phase_id_step);
      snapshot.phases.push_back(generate_phase(pattern, phase, limits, rng));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(cannot_hold(options));
  }

  if (LoweringResult<void> valid = snapshot.validate(); !valid)
    return std::unexpected(
        ErrorChain::from(valid.error()).context("generated snapshot is invalid"));
  return snapshot;
}

}  // namespace vexa
