#include "snapshot/snapshot_fast_reader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "snapshot/detail/short_text.h"
#include "snapshot/snapshot_schema.h"

namespace vexa {
namespace {

// Containers that the value of an unknown key may nest; a deeper value is left
// to the exact reader, which keeps no limit.
constexpr int kMaxSkippedNesting = 4;

// Unknown keys one object may hold; each is compared with those before it, so
// that a repeated key gives way.
constexpr size_t kMaxUnknownKeys = 8;

// Digits of the longest integer taken: ten for a u32 field, nineteen (always
// below 2^64) for a number under an unknown key.
constexpr int kFieldDigits = 10;
constexpr int kSkippedDigits = 19;

// The bytes a string may hold unescaped: printable ASCII but the quote and
// the backslash. Control bytes, DEL, bytes above 0x7F and the NUL of the
// padding all end the plain run.
constexpr std::array<bool, 256> kPlainTextBytes = [] {
  std::array<bool, 256> plain{};
  for (size_t c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The escapes taken in a skipped string: the one-letter ones, never \u.
constexpr std::array<bool, 256> kPlainEscapes = [] {
  std::array<bool, 256> plain{};
  for (char c : std::string_view("\"\\/bfnrt")) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

inline bool is_plain_text(char c) { return kPlainTextBytes[static_cast<unsigned char>(c)]; }

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline unsigned digit_of(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - static_cast<unsigned>('0');
}

// Whether `text` is `name`, a field or variant name.
inline bool is_name(std::string_view text, std::string_view name) {
  return text.size() == name.size() &&
         snapshot_detail::same_text(text.data(), name.data(), name.size());
}

// The keys of one object that name no field. They hold no escapes, so equal
// bytes are equal keys.
class UnknownKeys {
 public:
  // Adds `key`; false when it was there already or there is no more room.
  [[nodiscard]] bool add(std::string_view key) {
    if (count_ == kMaxUnknownKeys) return false;
    for (size_t i = 0; i < count_; ++i)
      if (std::string_view(keys_[i].data, keys_[i].size) == key) return false;
    keys_[count_++] = {key.data(), key.size()};
    return true;
  }

 private:
  // Left uninitialised below count_: every record object has one, and most
  // never hold an unknown key.
  struct Key {
    const char* data;
    size_t size;
  };
  Key keys_[kMaxUnknownKeys];
  size_t count_ = 0;
};

// Reads the document at `p` (NUL-padded, see SnapshotBytes). Every `take_`
// function reads one value at the current byte and returns false wherever the
// exact reader must decide; the position is then of no further use.
class FastSnapshotParser {
 public:
  FastSnapshotParser(const char* begin, const char* end) : p_(begin), end_(end) {}

  [[nodiscard]] bool take_document(ExchangeScheduleSnapshot& snapshot) {
    skip_space();
    if (!take_record(snapshot)) return false;
    skip_space();
    // A NUL byte stops the skip as the end does; only the end is taken.
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (is_space(*p_)) ++p_;
  }

  // Consumes `c` if it is the current byte.
  [[nodiscard]] bool consume(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  // ---- Values, dispatched by the schema (snapshot_schema.h).

  template <SnapshotRecord Record>
  [[nodiscard]] bool take_value(Record& record) {
    return take_record(record);
  }

  template <SnapshotEnum Enum>
  [[nodiscard]] bool take_value(Enum& value) {
    return take_enum(value);
  }

  [[nodiscard]] bool take_value(uint32_t& value) { return take_u32(value); }
  [[nodiscard]] bool take_value(uint16_t& value) { return take_u16(value); }

  // Field `I` of `record`.
  template <SnapshotRecord Record, size_t I>
  [[nodiscard]] bool take_field(Record& record) {
    constexpr const auto& field = kField<Record, I>;
    if constexpr (std::remove_cvref_t<decltype(field)>::kKind == SnapshotValueKind::List)
      return take_list<field.growth>(record.*field.member);
    else
      return take_value(record.*field.member);
  }

  // The field of `record` whose position is `index`.
  template <SnapshotRecord Record>
  [[nodiscard]] bool take_field_at(Record& record, size_t index) {
    return visit_field<Record>(index,
                               [&](auto field) { return take_field<Record, field>(record); });
  }

  // Whether the current bytes are `name` in quotes. The padding covers a look
  // past the end; a plain name matches only plain bytes.
  [[nodiscard]] bool is_quoted_name(std::string_view name) const {
    return p_[0] == '"' && is_name(std::string_view(p_ + 1, name.size()), name) &&
           p_[name.size() + 1] == '"';
  }

  // Field `I` of the array form and those after it, each followed by its
  // separator.
  template <SnapshotRecord Record, size_t I = 0>
  [[nodiscard]] bool take_array_fields(Record& record) {
    constexpr size_t kCount = kFieldCount<Record>;
    skip_space();
    if (!take_field<Record, I>(record)) return false;
    skip_space();
    if (!consume(I + 1 < kCount ? ',' : ']')) return false;
    if constexpr (I + 1 < kCount)
      return take_array_fields<Record, I + 1>(record);
    else
      return true;
  }

  // A record as an object of its fields (each exactly once, unknown keys
  // skipped) or as an array of them in declared order. Files list the fields
  // in declared order, so the field after the last one given is matched
  // first, in place.
  template <SnapshotRecord Record>
  [[nodiscard]] bool take_record(Record& record) {
    constexpr size_t kCount = kFieldCount<Record>;
    constexpr const auto& fields = kFieldNames<Record>;
    static_assert(kCount > 0 && kCount < 32);
    if (consume('[')) return take_array_fields(record);
    if (!consume('{')) return false;
    constexpr uint32_t kAllFields = (uint32_t{1} << kCount) - 1;
    uint32_t seen = 0;
    size_t given = 0;
    UnknownKeys unknown;
    std::string_view key;
    skip_space();
    for (;;) {
      size_t i = given;
      if (given < kCount && is_quoted_name(fields[given])) {
        p_ += fields[given].size() + 2;
        if (!take_colon()) return false;
      } else {
        if (!take_key(key)) return false;
        i = field_index(fields, key);
      }
      if (i < kCount) {
        if (seen & (uint32_t{1} << i)) return false;
        seen |= uint32_t{1} << i;
        given = i + 1;
        if (!take_field_at(record, i)) return false;
      } else if (!unknown.add(key) || !skip_value(1)) {
        return false;
      }
      skip_space();
      if (consume('}')) return seen == kAllFields;
      if (!consume(',')) return false;
      skip_space();
    }
  }

  // The position of `key` in `fields`, or N.
  template <size_t N>
  static size_t field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
    for (size_t i = 0; i < N; ++i)
      if (is_name(key, fields[i])) return i;
    return N;
  }

  // A list of elements, grown as the schema says (the exact reader grows it
  // alike, so that a file takes the same memory read either way).
  template <ListGrowth kGrowth, class Element>
  [[nodiscard]] bool take_list(std::vector<Element>& list) {
    if constexpr (kGrowth == ListGrowth::Reserved) list.reserve(kReservedListElements);
    if (!consume('[')) return false;
    skip_space();
    if (consume(']')) return true;
    if constexpr (kGrowth == ListGrowth::SmallestBlock)
      list.reserve(kSmallestBlockBytes / sizeof(Element));
    for (;;) {
      if (!take_value(list.emplace_back())) return false;
      skip_space();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_space();
    }
  }

  // ---- Scalars.

  // A plain unsigned integer of at most `max_digits` digits: "0", or digits
  // without a leading zero; no sign, fraction or exponent.
  [[nodiscard]] bool take_digits(int max_digits, uint64_t& value) {
    const char* q = p_;
    unsigned digit = digit_of(*q);
    if (digit > 9) return false;
    ++q;
    value = digit;
    if (digit != 0) {
      for (int n = 1; n < max_digits && (digit = digit_of(*q)) <= 9; ++n, ++q)
        value = value * 10 + digit;
    }
    p_ = q;
    // A further digit is a leading zero or an integer too long; a fraction or
    // an exponent is a floating-point number.
    const char next = *q;
    return digit_of(next) > 9 && next != '.' && next != 'e' && next != 'E';
  }

  [[nodiscard]] bool take_u32(uint32_t& out) {
    uint64_t value = 0;
    if (!take_digits(kFieldDigits, value) || value > UINT32_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
  }

  [[nodiscard]] bool take_u16(uint16_t& out) {
    uint64_t value = 0;
    if (!take_digits(kFieldDigits, value) || value > UINT16_MAX) return false;
    out = static_cast<uint16_t>(value);
    return true;
  }

  // A string of plain bytes only, without its quotes.
  [[nodiscard]] bool take_plain_string(std::string_view& text) {
    if (*p_ != '"') return false;
    const char* const start = p_ + 1;
    const char* end = start;
    while (is_plain_text(*end)) ++end;
    text = std::string_view(start, static_cast<size_t>(end - start));
    p_ = end;
    return consume('"');
  }

  // An object key of plain bytes and the colon after it.
  [[nodiscard]] bool take_key(std::string_view& key) {
    return take_plain_string(key) && take_colon();
  }

  // The colon after a key, with the whitespace around it.
  [[nodiscard]] bool take_colon() {
    skip_space();
    if (!consume(':')) return false;
    skip_space();
    return true;
  }

  // The value of the variant named `name`.
  template <SnapshotEnum Enum>
  [[nodiscard]] static bool variant_named(std::string_view name, Enum& value) {
    for (const EnumVariant<Enum>& variant : EnumSchema<Enum>::kVariants) {
      if (is_name(name, variant.name)) {
        value = variant.value;
        return true;
      }
    }
    return false;
  }

  // A variant name, or the map {"Name": null} with no other key.
  template <SnapshotEnum Enum>
  [[nodiscard]] bool take_enum(Enum& value) {
    std::string_view name;
    if (*p_ == '"') return take_plain_string(name) && variant_named(name, value);
    if (!consume('{')) return false;
    skip_space();
    if (!take_key(name) || !variant_named(name, value) || !take_literal("null")) return false;
    skip_space();
    return consume('}');
  }

  // `word` at the current byte; the padding covers a look past the end.
  [[nodiscard]] bool take_literal(std::string_view word) {
    static_assert(kSnapshotBytesPadding >= 8);
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // ---- Values under unknown keys: read and dropped. `nesting` counts the
  // containers the value is inside, its own key's object being the first.

  [[nodiscard]] bool skip_value(int nesting) {
    switch (*p_) {
      case '"':
        return skip_string();
      case '{':
        return nesting < kMaxSkippedNesting && skip_object(nesting + 1);
      case '[':
        return nesting < kMaxSkippedNesting && skip_array(nesting + 1);
      case 't':
        return take_literal("true");
      case 'f':
        return take_literal("false");
      case 'n':
        return take_literal("null");
      default: {
        uint64_t value = 0;
        return take_digits(kSkippedDigits, value);
      }
    }
  }

  // Plain bytes and one-letter escapes.
  [[nodiscard]] bool skip_string() {
    if (!consume('"')) return false;
    for (;;) {
      while (is_plain_text(*p_)) ++p_;
      if (*p_ != '\\') return consume('"');
      if (!kPlainEscapes[static_cast<unsigned char>(p_[1])]) return false;
      p_ += 2;
    }
  }

  [[nodiscard]] bool skip_object(int nesting) {
    if (!consume('{')) return false;
    skip_space();
    if (consume('}')) return true;
    UnknownKeys keys;
    for (;;) {
      std::string_view key;
      if (!take_key(key) || !keys.add(key) || !skip_value(nesting)) return false;
      skip_space();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skip_space();
    }
  }

  [[nodiscard]] bool skip_array(int nesting) {
    if (!consume('[')) return false;
    skip_space();
    if (consume(']')) return true;
    for (;;) {
      if (!skip_value(nesting)) return false;
      skip_space();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_space();
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<ExchangeScheduleSnapshot> read_snapshot_fast(const SnapshotBytes& bytes) {
  ExchangeScheduleSnapshot snapshot;
  FastSnapshotParser parser(bytes.buffer.get(), bytes.buffer.get() + bytes.size);
  if (!parser.take_document(snapshot)) return std::nullopt;
  return snapshot;
}

}  // namespace vexa
