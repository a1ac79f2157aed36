#pragma once
// Snapshot texts read as the programs read snapshot files, for the tests.

#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include "snapshot/snapshot_reader.h"

namespace vexa::testing_support {

/// Reads `text` with `readers` through a temporary file, as the driver reads
/// a snapshot file; a file that cannot be made fails the test.
[[nodiscard]] inline SnapshotReadResult read_snapshot_text(
    std::string_view text, SnapshotReaders readers = SnapshotReaders::FastThenExact) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    ADD_FAILURE() << "cannot make a temporary file";
    return std::unexpected(SnapshotReadError{"no temporary file"});
  }
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::rewind(file);
  SnapshotReadResult result = read_snapshot(file, readers);
  std::fclose(file);
  return result;
}

}  // namespace vexa::testing_support
