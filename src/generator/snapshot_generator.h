#pragma once
// Generation of whole snapshots: the phases in their patterns, each drawn from
// its own stream of the seed, then checked by the snapshot rules.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "generator/phase_pattern.h"
#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// What to generate.
struct GeneratorOptions {
  uint64_t seed = 1;
  uint16_t tile_count = 16;
  uint32_t phase_count = 4;
  /// Transfers wanted per phase (point-to-point and shift: at most one per tile).
  uint32_t transfers = 32;
  /// Cycled over the phases: phase i gets patterns[i % size].
  std::vector<PhasePattern> patterns{PhasePattern::Mixed};
  uint32_t min_words = 1;
  uint32_t max_words = 4148;
  uint32_t max_iterations = 8;
  uint32_t max_destinations = 64;
  /// Phase i is numbered first_phase_id + i * phase_id_step.
  ExchangePhaseId first_phase_id = 1;
  uint32_t phase_id_step = 1;
};

/// The first option that generation cannot honour, as a message naming the
/// command-line option, or nothing.
[[nodiscard]] std::expected<void, std::string> check_generator_options(
    const GeneratorOptions& options);

/// Generates the snapshot of `options` (the same options give the same
/// snapshot) and validates it. Fails with the option message, with "cannot
/// hold a snapshot of --phases {phases} --transfers {transfers}" over the
/// system's out-of-memory text when memory cannot hold the records, or with
/// "generated snapshot is invalid" over the validation error.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, ErrorChain> generate_snapshot(
    const GeneratorOptions& options);

}  // namespace vexa
