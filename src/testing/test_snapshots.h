#pragma once
// Snapshot texts that several end-to-end tests run.

#include <string>

#include <fmt/format.h>

namespace vexa {

/// An empty phase 1, then 32 transfers among 8 tiles: phase 2 takes some
/// hundred times longer per run than phase 1, so a run can be stopped
/// between them.
[[nodiscard]] inline std::string quick_then_slow_snapshot() {
  std::string transfers;
  for (int i = 0; i < 32; ++i)
    transfers +=
        (i ? "," : "") +
        fmt::format(R"({{"source": {}, "source_addresses": [{}], "destinations": )"
                    R"([{{"tile": {}, "address": {}}}], "words": 64, "width": "Word32"}})",
                    i % 8, 4096 + 512 * (i / 8), (i + 1 + i / 8) % 8, 8192 + 512 * (i / 8));
  return R"({"schema_version": 3, "tile_count": 8, "phases": [{"phase": 1, "transfers": []}, )"
         R"({"phase": 2, "transfers": [)" +
         transfers + "]}]}";
}

}  // namespace vexa
