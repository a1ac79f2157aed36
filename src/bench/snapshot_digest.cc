/*
 * Turns a snapshot's bytes, or the failure to read them, into its entry; the hash covers exactly
 * the buffer's size bytes, read in place.
 */
#include "bench/snapshot_digest.h"

#include <span>

#include "support/sha256.h"

namespace vexa {

SnapshotEntry snapshot_entry(const std::string& path,
                             const std::expected<SnapshotBytes, ErrorChain>& bytes) {
  if (!bytes) return {path, 0, std::nullopt};
  Sha256 hasher;
  hasher.write(std::span(reinterpret_cast<const uint8_t*>(bytes->buffer.get()), bytes->size));
  return {path, bytes->size, sha256_hex(hasher.finish())};
}

}  // namespace vexa
