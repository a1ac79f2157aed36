#include "support/utf8_repair.h"

#include <cstdint>

namespace vexa {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `bytes`, or 0 with
// `subpart` set to how many bytes form the maximal ill-formed subpart.
[[nodiscard]] size_t sequence_length(std::string_view bytes, size_t& subpart) {
  const auto at = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(0);
  size_t length = 0;
  // The range of the second byte depends on the lead: it excludes overlong
  // forms, surrogates and code points past U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < length && i < bytes.size(); ++i) {
    const uint8_t byte = at(i);
    const bool fits = i == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
    if (!fits) break;
  }
  if (i == length) return length;
  subpart = i;
  return 0;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t subpart = 0;
    const size_t length = sequence_length(bytes, subpart);
    if (length > 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(subpart);
    }
  }
  return out;
}

}  // namespace vexa
