#pragma once
// The placed memory accesses of one tile.

#include <vector>

#include "scheduling/memory_access.h"

namespace vexa {

/// A tile's placed sends and receives, each in placement order.
struct TileMemorySchedule {
  std::vector<MemoryAccess> sends;
  std::vector<MemoryAccess> receives;
  bool operator==(const TileMemorySchedule&) const = default;
};

}  // namespace vexa
