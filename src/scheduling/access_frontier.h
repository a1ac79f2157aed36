#pragma once
// The access state of one address segment of a tile while dependencies are derived.

#include <cstddef>
#include <optional>
#include <vector>

namespace vexa {

/// Who last wrote a segment and who has read it since.
struct AccessFrontier {
  /// The last transfer that wrote the segment.
  std::optional<size_t> last_writer;
  /// Transfers that read the segment since that write, in access order; a
  /// transfer never twice in a row.
  std::vector<size_t> readers;
  bool operator==(const AccessFrontier&) const = default;
};

}  // namespace vexa
