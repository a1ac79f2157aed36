/*
 * Prints a summary of the snapshots found under the given paths, loading one and writing its lines
 * before the next is loaded. A snapshot that does not load is reported in its place and the loop
 * goes on, whereas a failed write returns at once, so the caller sees the first as SomeFailed and
 * the second as an error.
 */
#include "bench/snapshot_listing.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/snapshot_discovery.h"
#include "app/snapshot_loading.h"
#include "support/output_stream.h"
#include "support/try.h"

namespace vexa {

std::string phase_listing(const ExchangeScheduleProblem& problem) {
  size_t destinations = 0, repeats = 0;
  bool word32 = false, paired64 = false;
  for (const ExchangeScheduleTransfer& t : problem.transfers) {
    destinations += t.destinations.size();
    // The largest count is kept, not the sum: transfers with 1 and 3 source addresses give
    // repeats=3.
    repeats = std::max(repeats, t.source_addresses.size());
    (t.width == ExchangeItemWidth::Paired64 ? paired64 : word32) = true;
  }
  const char* widths = word32 && paired64 ? "Word32,Paired64"
                       : paired64         ? "Paired64"
                       : word32           ? "Word32"
                                          : "none";
  return fmt::format("  phase={} transfers={} destinations={} widths={} repeats={}", problem.phase,
                     problem.transfers.size(), destinations, widths, repeats);
}

std::expected<SnapshotsListed, ErrorChain> list_snapshots(const std::vector<std::string>& paths,
                                                          std::FILE* out) {
  SnapshotsListed listed = SnapshotsListed::AllLoaded;
  for (const std::string& path : find_snapshots(paths)) {
    std::expected<ExchangeScheduleSnapshot, ErrorChain> snapshot = load_snapshot(path);
    if (!snapshot) {
      // The long form on one line: the listing stays one line per snapshot.
      std::string error;
      for (const std::string& m : snapshot.error().messages())
        error += (error.empty() ? "" : ": ") + m;
      VEXA_TRY_VOID(write_output(out, fmt::format("{} error: {}\n", path, error)));
      listed = SnapshotsListed::SomeFailed;
      continue;
    }
    // The snapshot's line and its phase lines are gathered first and go out in a single write.
    std::string lines =
        fmt::format("{} tiles={} phases={}\n", path, snapshot->tile_count, snapshot->phases.size());
    for (const ExchangeScheduleProblem& problem : snapshot->phases)
      lines += phase_listing(problem) + "\n";
    // A failed write ends the listing: the reader is gone or the disk full.
    VEXA_TRY_VOID(write_output(out, lines));
  }
  return listed;
}

}  // namespace vexa
