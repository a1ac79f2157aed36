/*
 * Turns a path into a snapshot that has passed validation. A closing pointer owns the open file,
 * so each early return closes it too.
 */
#include "app/snapshot_loading.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "snapshot/snapshot_reader.h"
#include "support/os_error.h"

namespace vexa {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<ExchangeScheduleSnapshot, ErrorChain> load_snapshot(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return std::unexpected(ErrorChain(os_error_text(errno)).context(fmt::format("open {}", path)));
  SnapshotReadResult snapshot = read_snapshot(file.get());
  if (!snapshot)
    return std::unexpected(
        ErrorChain::from(snapshot.error()).context(fmt::format("parse {}", path)));
  // Validation runs before the snapshot is handed out, because keep_first_iteration relies on what
  // it ensures.
  LoweringResult<void> valid = snapshot->validate();
  if (!valid) return std::unexpected(ErrorChain::from(valid.error()));
  return std::move(*snapshot);
}

void keep_first_iteration(ExchangeScheduleSnapshot& snapshot) {
  // resize(1) would add a zero address to an empty list, so this must run after load_snapshot has
  // succeeded.
  for (ExchangeScheduleProblem& problem : snapshot.phases)
    for (ExchangeScheduleTransfer& transfer : problem.transfers)
      transfer.source_addresses.resize(1);
}

}  // namespace vexa
