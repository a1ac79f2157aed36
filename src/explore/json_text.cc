/*
 * Repairs the text's UTF-8, then lets the RapidJSON writer add quotes and escapes.
 */
#include "explore/json_text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "support/utf8_repair.h"

namespace vexa {

std::string json_string(std::string_view text) {
  const std::string valid = repair_utf8(text);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The explicit length keeps a NUL byte from ending the text early.
  writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace vexa
