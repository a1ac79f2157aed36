/*
 * Hashes and counts a file in one pass, so size and digest describe the same bytes.
 */
#include "bench/snapshot_digest.h"

#include <array>
#include <cstdio>
#include <memory>

#include "support/sha256.h"

namespace vexa {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

SnapshotEntry snapshot_entry(const std::string& path) {
  SnapshotEntry entry{path, 0, std::nullopt};
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return entry;
  Sha256 hasher;
  std::array<uint8_t, 1 << 16> buffer;
  uint64_t size = 0;
  // A file of 150000 bytes arrives as 65536, 65536 and 18928. A return of 0 means end or error,
  // which ferror tells apart afterwards.
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0;) {
    hasher.write(std::span(buffer.data(), n));
    size += n;
  }
  // A folder opens but does not read; neither has a digest.
  if (std::ferror(file.get())) return entry;
  // Set only after a full read; an empty file has size 0 but still gets a digest.
  entry.size = size;
  entry.sha256 = sha256_hex(hasher.finish());
  return entry;
}

}  // namespace vexa
