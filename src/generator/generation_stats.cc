/*
 * Sums up one phase in a single pass over its transfers and formats the totals as a line of
 * key=value fields.
 */
#include "generator/generation_stats.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexa {

PhaseStats phase_stats(const ExchangeScheduleProblem& problem) {
  PhaseStats stats;
  for (const ExchangeScheduleTransfer& t : problem.transfers) {
    ++stats.transfers;
    stats.destinations += t.destinations.size();
    // Counts the payload once per destination, widened before the product so it cannot wrap at 32
    // bits: 128 words to 2 tiles add 256.
    stats.received_words += uint64_t{t.words} * t.destinations.size();
    stats.largest_words = std::max(stats.largest_words, t.words);
    if (t.destinations.size() > 1) ++stats.multicasts;
    // Repeat iterations are counted by source addresses, one per iteration.
    if (t.source_addresses.size() > 1) ++stats.repeated;
    if (t.width == ExchangeItemWidth::Paired64) ++stats.paired;
  }
  return stats;
}

std::string phase_stats_line(const ExchangeScheduleProblem& problem, PhasePattern pattern) {
  const PhaseStats s = phase_stats(problem);
  return fmt::format(
      "phase={} pattern={} transfers={} destinations={} receivedWords={} largestWords={} "
      "multicasts={} repeated={} paired={}",
      problem.phase, phase_pattern_name(pattern), s.transfers, s.destinations, s.received_words,
      s.largest_words, s.multicasts, s.repeated, s.paired);
}

}  // namespace vexa
