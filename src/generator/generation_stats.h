#pragma once
// A short summary of a generated phase, for the generator's --stats output.

#include <cstdint>
#include <string>

#include "generator/phase_pattern.h"
#include "snapshot/snapshot.h"

namespace vexa {

/// Counts over the transfers of one phase.
struct PhaseStats {
  uint64_t transfers = 0;
  uint64_t destinations = 0;
  /// Words received over all destinations.
  uint64_t received_words = 0;
  uint32_t largest_words = 0;
  /// Transfers with two or more destinations.
  uint64_t multicasts = 0;
  /// Transfers with two or more Repeat iterations.
  uint64_t repeated = 0;
  uint64_t paired = 0;
  bool operator==(const PhaseStats&) const = default;
};

/// The counts of `problem`.
[[nodiscard]] PhaseStats phase_stats(const ExchangeScheduleProblem& problem);

/// "phase={id} pattern={name} transfers={n} destinations={n} receivedWords={n}
/// largestWords={n} multicasts={n} repeated={n} paired={n}".
[[nodiscard]] std::string phase_stats_line(const ExchangeScheduleProblem& problem,
                                           PhasePattern pattern);

}  // namespace vexa
