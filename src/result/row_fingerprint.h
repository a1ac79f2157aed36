#pragma once
// The fingerprint of a phase result's tile programs: equal fingerprints mean
// equal programs, so reports of two runs or two builds compare by it.

#include <cstdint>
#include <vector>

namespace vexa {

/// SipHash-1-3 over the program count, then every program's word count and words.
[[nodiscard]] uint64_t row_fingerprint(const std::vector<std::vector<uint32_t>>& programs);

}  // namespace vexa
