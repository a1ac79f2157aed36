#include "snapshot/snapshot_reader.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include "snapshot/detail/short_text.h"
#include "snapshot/snapshot_bytes.h"
#include "snapshot/snapshot_fast_reader.h"
#include "snapshot/snapshot_schema.h"
#include "support/fatal.h"
#include "support/os_error.h"
#include "support/try.h"

namespace vexa {
namespace {

// A file is read in one of two passes, both iterative, which keeps nesting on
// the heap so that values of unknown keys may nest arbitrarily deep.
//
// The quick pass takes numbers as values and strings as bytes: it is the one
// a valid file goes through. It gives way at the first thing it does not take
// (a failure of any kind, a number that is not a plain unsigned integer of its
// field, a byte above 0x7F in a string it skips), and the checked pass reads
// the file again from its start. The checked pass takes numbers as their
// exact text, so that integer fields can name rejected fractions, exponents
// and out-of-range values, and validates UTF-8; its failure is the one
// reported. Whatever the quick pass accepts the checked pass accepts with the
// same records, so the result never depends on which pass read the file.
constexpr unsigned kQuickParseFlags = rapidjson::kParseIterativeFlag;
constexpr unsigned kCheckedParseFlags = rapidjson::kParseIterativeFlag |
                                        rapidjson::kParseNumbersAsStringsFlag |
                                        rapidjson::kParseValidateEncodingFlag;

// Which pass a handler serves.
enum class Pass : uint8_t { Quick, Checked };

// The null under a variant name, in the map form of an enum.
struct VariantUnit {};

// A list being filled, which grows as `kGrowth` says (snapshot_schema.h).
template <class Element, ListGrowth kGrowth>
struct ListTarget {
  using ElementType = Element;
  static constexpr ListGrowth growth = kGrowth;
  std::vector<Element>* list;
};

// Where the next JSON value goes, and so what it must be: an integer, an
// enum, a record or a list of the schema, or the null under a variant name.
// Every field of the schema has its target here, or set_target does not
// compile for it.
using Target =
    std::variant<uint16_t*, uint32_t*, ExchangeItemWidth*, VariantUnit, ExchangeScheduleSnapshot*,
                 ExchangeScheduleProblem*, ExchangeScheduleTransfer*, ExchangeScheduleDestination*,
                 ListTarget<ExchangeScheduleProblem, ListGrowth::Reserved>,
                 ListTarget<ExchangeScheduleTransfer, ListGrowth::Plain>,
                 ListTarget<uint32_t, ListGrowth::SmallestBlock>,
                 ListTarget<ExchangeScheduleDestination, ListGrowth::SmallestBlock>>;

// The kinds of alternative of Target.
template <class T>
concept IntegerTarget = std::is_same_v<T, uint16_t*> || std::is_same_v<T, uint32_t*>;

template <class T>
concept EnumTarget = std::is_pointer_v<T> && SnapshotEnum<std::remove_pointer_t<T>>;

template <class T>
concept RecordTarget = std::is_pointer_v<T> && SnapshotRecord<std::remove_pointer_t<T>>;

template <class T>
inline constexpr bool kIsListTarget = false;
template <class Element, ListGrowth kGrowth>
inline constexpr bool kIsListTarget<ListTarget<Element, kGrowth>> = true;

template <class T>
concept AnyListTarget = kIsListTarget<T>;

// `visit(alternative)` for the alternative `target` holds, from alternative
// `I` on. Unlike std::visit, which calls through a table of functions for a
// variant of more than eleven alternatives, this tests the index in line and
// inlines the visitor, returning straight from each case: the reader visits a
// target at every event.
template <size_t I = 0, class Visit>
[[nodiscard]] inline auto visit_target(Visit&& visit, const Target& target) {
  if constexpr (I + 1 == std::variant_size_v<Target>) {
    return visit(*std::get_if<I>(&target));
  } else {
    if (target.index() == I) return visit(*std::get_if<I>(&target));
    return visit_target<I + 1>(visit, target);
  }
}

// Makes `target` the value of the schema held in `value`, a list growing as
// `kGrowth` says. Targets are assigned in place rather than returned: a
// variant returned through the visits is copied through memory, and each
// copy of one just written stalls on the load of its index.
template <ListGrowth kGrowth, class Value>
inline void set_target(Target& target, Value& value) {
  target = &value;
}
template <ListGrowth kGrowth, class Element>
inline void set_target(Target& target, std::vector<Element>& list) {
  target = ListTarget<Element, kGrowth>{&list};
}

// What a target's alternative holds.
enum class Shape : uint8_t { Integer, Enum, VariantUnit, Record, List };

// Sets `slot` to where one field of the record that `record` points to is
// stored.
using FieldTargetFunction = void (*)(const Target& record, Target& slot);

// What the events need to know of a target's alternative without its type,
// looked up by the alternative's index.
struct TargetTraits {
  Shape shape;
  // A list that reserves as it opens.
  bool reserves_on_open;
  // A record's keys and where each of its fields is stored, in declared order.
  std::span<const std::string_view> field_names;
  std::span<const FieldTargetFunction> field_targets;
};

// Sets `slot` to where field `I` of the record that `record` (a
// `RecordPointer`) points to is stored.
template <class RecordPointer, size_t I>
void field_target(const Target& record, Target& slot) {
  constexpr const auto& field = kField<std::remove_pointer_t<RecordPointer>, I>;
  set_target<field.growth>(slot, (*std::get_if<RecordPointer>(&record))->*field.member);
}

// field_target of every field of the record `RecordPointer` points to.
template <class RecordPointer>
inline constexpr auto kFieldTargets = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldTargetFunction, sizeof...(I)>{&field_target<RecordPointer, I>...};
}
(std::make_index_sequence<kFieldCount<std::remove_pointer_t<RecordPointer>>>{});

template <class T>
[[nodiscard]] consteval TargetTraits traits_of() {
  if constexpr (IntegerTarget<T>)
    return {Shape::Integer, false, {}, {}};
  else if constexpr (EnumTarget<T>)
    return {Shape::Enum, false, {}, {}};
  else if constexpr (RecordTarget<T>)
    return {Shape::Record, false, kFieldNames<std::remove_pointer_t<T>>, kFieldTargets<T>};
  else if constexpr (AnyListTarget<T>)
    return {Shape::List, T::growth == ListGrowth::Reserved, {}, {}};
  else
    return {Shape::VariantUnit, false, {}, {}};
}

// The traits of every alternative of Target, by its index.
constexpr auto kTargetTraits = []<size_t... I>(std::index_sequence<I...>) {
  return std::array{traits_of<std::variant_alternative_t<I, Target>>()...};
}
(std::make_index_sequence<std::variant_size_v<Target>>{});

[[nodiscard]] inline const TargetTraits& traits_of(const Target& target) {
  return kTargetTraits[target.index()];
}

[[nodiscard]] inline Shape shape_of(const Target& target) { return traits_of(target).shape; }

// The keys of the record that `target` points to.
[[nodiscard]] inline std::span<const std::string_view> fields_of(const Target& target) {
  internal_assert(shape_of(target) == Shape::Record, "record kind");
  return traits_of(target).field_names;
}

using snapshot_detail::load_word;
using snapshot_detail::same_text;

// The position of the field named `key`, or the field count when none is.
[[nodiscard]] inline size_t field_named(std::span<const std::string_view> fields,
                                        std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].size() == key.size() && same_text(fields[i].data(), key.data(), key.size()))
      return i;
  return fields.size();
}

// The name of a value type in messages.
template <class Value>
[[nodiscard]] std::string_view type_name() {
  if constexpr (std::is_same_v<Value, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<Value, uint32_t>)
    return "u32";
  else if constexpr (SnapshotEnum<Value>)
    return EnumSchema<Value>::kName;
  else
    return RecordSchema<Value>::kName;
}

// What the value at `target` must be, as messages name it.
[[nodiscard]] std::string expected_text(const Target& target) {
  return visit_target(
      []<class T>(T) -> std::string {
        if constexpr (std::is_same_v<T, VariantUnit>)
          return "null";
        else if constexpr (IntegerTarget<T>)
          return std::string(type_name<std::remove_pointer_t<T>>());
        else if constexpr (EnumTarget<T>)
          return fmt::format("enum {}", type_name<std::remove_pointer_t<T>>());
        else if constexpr (RecordTarget<T>)
          return fmt::format("struct {}", type_name<std::remove_pointer_t<T>>());
        else
          return fmt::format("a sequence of {}", type_name<typename T::ElementType>());
      },
      target);
}

// The variants of `Enum` as the message of an unknown one lists them.
template <SnapshotEnum Enum>
[[nodiscard]] std::string expected_variants() {
  constexpr const auto& variants = EnumSchema<Enum>::kVariants;
  if constexpr (variants.size() == 1) return fmt::format("`{}`", variants[0].name);
  if constexpr (variants.size() == 2)
    return fmt::format("`{}` or `{}`", variants[0].name, variants[1].name);
  std::string out = "one of ";
  for (size_t i = 0; i < variants.size(); ++i)
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i].name);
  return out;
}

// Text from the file as shown in a message: control characters, quotes and
// backslashes escaped, long texts cut at a character boundary.
[[nodiscard]] std::string shown(std::string_view text) {
  constexpr size_t kShownBytes = 48;
  size_t n = text.size();
  const bool cut = n > kShownBytes;
  if (cut) {
    n = kShownBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out;
  out.reserve(n + 8);
  for (char c : text.substr(0, n)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

// Whether every byte of `text` is ASCII, eight at a time.
[[nodiscard]] bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) high |= load_word<uint64_t>(p);
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Whether a JSON number has neither a fraction nor an exponent.
[[nodiscard]] bool is_integer_text(std::string_view number) {
  for (char c : number)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

// One open container of the records: a record, a list or an enum in the
// map form.
struct Frame {
  enum class Kind : uint8_t {
    Object,   // a record as an object
    Array,    // a record as an array of its fields
    List,     // a list of elements
    Variant,  // the {name: null} form of an enum
  };
  Kind kind;
  // Object: the field whose value comes next, kNoField between members.
  // Array: the field of the next element. Variant: 1 once the name was read.
  uint8_t field;
  uint8_t seen;   // Object: one bit per field already given
  Target target;  // the record, the list or the enum
};

// The field of an object frame between members.
inline constexpr uint8_t kNoField = 0xFF;

// Builds the records directly from the reader's events, through the schema
// (snapshot_schema.h). The frames mirror the records being filled; a value
// under an unknown key is counted through without being stored. In the quick
// pass a failure only stops the pass; its message is never shown.
template <Pass kPass>
class SnapshotHandler {
 public:
  SnapshotHandler(ExchangeScheduleSnapshot& snapshot, const rapidjson::FileReadStream& stream)
      : snapshot_(snapshot), stream_(stream) {}

  /// The message of the failure that stopped the reader.
  [[nodiscard]] const std::string& error() const { return error_; }
  /// Offset of the last byte read when the failure was found.
  [[nodiscard]] size_t error_offset() const { return error_offset_; }

  bool Null() {
    at_bracket_ = false;
    if (skipping_) return skip_scalar();
    Target slot;
    if (!next_slot(slot)) return false;
    if (!std::holds_alternative<VariantUnit>(slot)) return type_error("null", slot);
    complete_value();
    return true;
  }

  bool Bool(bool value) {
    at_bracket_ = false;
    if (skipping_) return skip_scalar();
    Target slot;
    if (!next_slot(slot)) return false;
    return type_error(value ? "boolean `true`" : "boolean `false`", slot);
  }

  // The quick pass takes numbers as values: a plain unsigned integer that
  // fits its field is stored, any other number where a field wants one gives
  // way to the checked pass, which names it by its text.
  bool Uint(unsigned value) {
    if constexpr (kPass == Pass::Checked) fatal_internal("numbers arrive as text");
    at_bracket_ = false;
    if (skipping_) return skip_scalar();
    Target slot;
    if (!next_slot(slot)) return false;
    const bool stored = visit_target(
        [&]<class T>(T target) {
          if constexpr (IntegerTarget<T>) {
            using Value = std::remove_pointer_t<T>;
            if (value > std::numeric_limits<Value>::max()) return false;
            *target = static_cast<Value>(value);
            return true;
          } else {
            return false;
          }
        },
        slot);
    if (!stored) return false;
    complete_value();
    return true;
  }
  bool Int(int) { return other_number(); }
  bool Int64(int64_t) { return other_number(); }
  bool Uint64(uint64_t) { return other_number(); }
  bool Double(double) { return other_number(); }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if constexpr (kPass == Pass::Quick) fatal_internal("numbers arrive as values");
    at_bracket_ = false;
    if (skipping_) return skip_scalar();
    Target slot;
    if (!next_slot(slot)) return false;
    const std::string_view number(text, length);
    const std::optional<bool> stored = visit_target(
        [&]<class T>(T target) -> std::optional<bool> {
          if constexpr (IntegerTarget<T>)
            return store_integer(target, number);
          else
            return std::nullopt;
        },
        slot);
    if (!stored)
      return type_error(
          fmt::format("{} `{}`", is_integer_text(number) ? "integer" : "floating point",
                      shown(number)),
          slot);
    if (!*stored) return false;
    complete_value();
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    at_bracket_ = false;
    const std::string_view value(text, length);
    if (skipping_) return unchecked_text_passes(value) && skip_scalar();
    Target slot;
    if (!next_slot(slot)) return false;
    const std::optional<bool> stored = visit_target(
        [&]<class T>(T target) -> std::optional<bool> {
          if constexpr (EnumTarget<T>)
            return store_variant(target, value);
          else
            return std::nullopt;
        },
        slot);
    if (!stored) return type_error(fmt::format("string \"{}\"", shown(value)), slot);
    if (!*stored) return false;
    complete_value();
    return true;
  }

  bool StartObject() {
    at_bracket_ = true;
    if (skipping_) return skip_open();
    Frame& frame = next_frame();
    if (!next_slot(frame.target)) return false;
    switch (shape_of(frame.target)) {
      case Shape::Record:
        return push(frame, Frame::Kind::Object, kNoField);
      case Shape::Enum:
        return push(frame, Frame::Kind::Variant, 0);
      default:
        return type_error("map", frame.target);
    }
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    at_bracket_ = false;
    const std::string_view key(text, length);
    if (skipping_) return unchecked_text_passes(key);  // a key inside a skipped value
    Frame& f = top();
    if (f.kind == Frame::Kind::Variant) {
      if (f.field != 0)
        return fail(
            "invalid length: `width` map has more than one key, expected a single variant name");
      f.field = 1;
      return visit_target(
          [&]<class T>(T target) -> bool {
            if constexpr (EnumTarget<T>)
              return store_variant(target, key);
            else
              fatal_internal("variant frame of an enum");
          },
          f.target);
    }
    const std::span<const std::string_view> fields = fields_of(f.target);
    const size_t i = field_named(fields, key);
    if (i < fields.size()) {
      if (f.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", fields[i]));
      f.seen |= static_cast<uint8_t>(1u << i);
      f.field = static_cast<uint8_t>(i);
      return true;
    }
    // Unknown key: its value, however deep, is parsed and dropped.
    if (!unchecked_text_passes(key)) return false;
    skipping_ = true;
    skip_depth_ = 0;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    at_bracket_ = true;
    if (skipping_) return skip_close();
    const Frame& f = pop();
    if (f.kind == Frame::Kind::Variant) {
      if (f.field == 0)
        return fail("invalid length: `width` map is empty, expected a single variant name");
      complete_value();
      return true;
    }
    const std::span<const std::string_view> fields = fields_of(f.target);
    if (f.seen != (1u << fields.size()) - 1)
      for (size_t i = 0; i < fields.size(); ++i)
        if (!(f.seen & (1u << i))) return fail(fmt::format("missing field `{}`", fields[i]));
    complete_value();
    return true;
  }

  bool StartArray() {
    at_bracket_ = true;
    if (skipping_) return skip_open();
    Frame& frame = next_frame();
    if (!next_slot(frame.target)) return false;
    switch (shape_of(frame.target)) {
      case Shape::Record:
        return push(frame, Frame::Kind::Array, 0);
      case Shape::List:
        if (traits_of(frame.target).reserves_on_open) reserve(frame.target);
        return push(frame, Frame::Kind::List, 0);
      default:
        return type_error("sequence", frame.target);
    }
  }

  bool EndArray(rapidjson::SizeType) {
    at_bracket_ = true;
    if (skipping_) return skip_close();
    const Frame& f = pop();
    if (f.kind == Frame::Kind::Array) {
      const size_t wanted = fields_of(f.target).size();
      if (f.field != wanted)
        return fail(fmt::format("invalid length {}, expected {} with {} elements", f.field,
                                expected_text(f.target), wanted));
    }
    complete_value();
    return true;
  }

 private:
  // The deepest record path is root, phases, problem, transfers, transfer,
  // destinations, destination: seven frames (a width map is never deeper).
  static constexpr size_t kMaxFrames = 8;

  [[nodiscard]] Frame& top() { return frames_[depth_ - 1]; }

  // The frame that a container opening now is filled into, its target
  // first: a target is filled where it stays, since copying a variant just
  // written costs a stalled load of its index.
  [[nodiscard]] Frame& next_frame() {
    internal_assert(depth_ < kMaxFrames, "snapshot record depth");
    return frames_[depth_];
  }

  // Opens `frame`, from next_frame(), as a container of `kind`.
  [[nodiscard]] bool push(Frame& frame, Frame::Kind kind, uint8_t field) {
    frame.kind = kind;
    frame.field = field;
    frame.seen = 0;
    ++depth_;
    return true;
  }

  // The frame closed, valid until the next push.
  [[nodiscard]] const Frame& pop() {
    internal_assert(depth_ > 0, "snapshot record depth");
    return frames_[--depth_];
  }

  // Failures are rare: kept out of the events' code.
  [[nodiscard, gnu::cold, gnu::noinline]] bool fail(std::string message) {
    error_ = std::move(message);
    // The iterative reader reports a bracket before it reads it, a scalar or a
    // key after its last byte: either way the offset is of that byte.
    error_offset_ = at_bracket_ ? stream_.Tell() : stream_.Tell() - 1;
    return false;
  }

  [[nodiscard, gnu::cold, gnu::noinline]] bool type_error(std::string_view found,
                                                          const Target& expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected_text(expected)));
  }

  // A number the quick pass does not take: skipped, or the end of the pass.
  [[nodiscard]] bool other_number() {
    if constexpr (kPass == Pass::Checked) fatal_internal("numbers arrive as text");
    at_bracket_ = false;
    if (skipping_) return skip_scalar();
    return false;
  }

  // The quick pass copies strings unvalidated. Names and variants it matches
  // are ASCII; any other text must be ASCII too, or the checked pass decides.
  [[nodiscard]] static bool unchecked_text_passes(std::string_view text) {
    return kPass == Pass::Checked || is_ascii(text);
  }

  [[nodiscard]] bool skip_scalar() {
    if (skip_depth_ == 0) skipping_ = false;
    return true;
  }
  [[nodiscard]] bool skip_open() {
    ++skip_depth_;
    return true;
  }
  [[nodiscard]] bool skip_close() {
    if (--skip_depth_ == 0) skipping_ = false;
    return true;
  }

  // Decides what the next value must be and where it goes; a list gets its
  // new element here.
  [[nodiscard]] bool next_slot(Target& slot) {
    if (depth_ == 0) {
      slot = &snapshot_;
      return true;
    }
    Frame& f = top();
    switch (f.kind) {
      case Frame::Kind::Object:
        internal_assert(f.field != kNoField, "member key precedes its value");
        traits_of(f.target).field_targets[f.field](f.target, slot);
        return true;
      case Frame::Kind::Array: {
        if (f.field >= fields_of(f.target).size()) return too_many_elements(f.target);
        traits_of(f.target).field_targets[f.field](f.target, slot);
        return true;
      }
      case Frame::Kind::List:
        new_element(f.target, slot);
        return true;
      case Frame::Kind::Variant:
        slot = VariantUnit{};
        return true;
    }
    return true;
  }

  [[nodiscard, gnu::cold, gnu::noinline]] bool too_many_elements(const Target& record) {
    return fail(fmt::format("invalid length: too many elements, expected {} with {} elements",
                            expected_text(record), fields_of(record).size()));
  }

  // Reserves a ListGrowth::Reserved list as it opens: once a file.
  [[gnu::cold, gnu::noinline]] static void reserve(const Target& list) {
    (void)visit_target(
        []<class T>(T target) {
          if constexpr (AnyListTarget<T>) {
            if constexpr (T::growth == ListGrowth::Reserved)
              target.list->reserve(kReservedListElements);
          }
          return true;
        },
        list);
  }

  // Sets `slot` to a new element at the end of the list at `list`, grown as
  // the schema says.
  static void new_element(const Target& list, Target& slot) {
    visit_target(
        [&]<class T>(T target) {
          if constexpr (AnyListTarget<T>) {
            using Element = typename T::ElementType;
            if constexpr (T::growth == ListGrowth::SmallestBlock) {
              if (target.list->capacity() == 0)
                target.list->reserve(kSmallestBlockBytes / sizeof(Element));
            }
            set_target<ListGrowth::Plain>(slot, target.list->emplace_back());
          } else {
            fatal_internal("list kind");
          }
        },
        list);
  }

  // After a value: an object waits for its next key, an array record moves to
  // its next field.
  void complete_value() {
    if (depth_ == 0) return;
    Frame& f = top();
    if (f.kind == Frame::Kind::Object) f.field = kNoField;
    if (f.kind == Frame::Kind::Array) ++f.field;
  }

  // `number` follows the JSON number grammar. Plain digits that fit are the
  // common case; everything else takes the slow path.
  template <class Value>
  [[nodiscard]] bool store_integer(Value* target, std::string_view number) {
    constexpr uint64_t kMaximum = std::numeric_limits<Value>::max();
    uint64_t value = 0;
    for (char c : number) {
      const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
      if (digit > 9 || value > kMaximum) return store_unusual_integer(target, number);
      value = value * 10 + digit;
    }
    if (value > kMaximum) return store_unusual_integer(target, number);
    *target = static_cast<Value>(value);
    return true;
  }

  // A sign, a fraction, an exponent or too many digits. "-0" is the integer
  // zero; anything else here fails.
  template <class Value>
  [[nodiscard]] bool store_unusual_integer(Value* target, std::string_view number) {
    const std::string_view type = type_name<Value>();
    if (!is_integer_text(number))
      return fail(
          fmt::format("invalid type: floating point `{}`, expected {}", shown(number), type));
    if (number == "-0") {
      *target = 0;
      return true;
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {}", shown(number), type));
  }

  // The variant named `name`.
  template <SnapshotEnum Enum>
  [[nodiscard]] bool store_variant(Enum* target, std::string_view name) {
    for (const EnumVariant<Enum>& variant : EnumSchema<Enum>::kVariants) {
      if (name == variant.name) {
        *target = variant.value;
        return true;
      }
    }
    return fail(
        fmt::format("unknown variant `{}`, expected {}", shown(name), expected_variants<Enum>()));
  }

  ExchangeScheduleSnapshot& snapshot_;
  const rapidjson::FileReadStream& stream_;
  std::array<Frame, kMaxFrames> frames_{};
  size_t depth_ = 0;
  bool skipping_ = false;    // inside the value of an unknown key
  size_t skip_depth_ = 0;    // open containers of that value
  bool at_bracket_ = false;  // the current event is a bracket
  std::string error_;
  size_t error_offset_ = 0;
};

// Where a byte offset lies in the file: found by reading it again from the
// start position, which is only done on failure.
struct Place {
  bool known = false;
  uint64_t line = 0;
  uint64_t column = 0;
  int found = -1;  // the byte at the offset, -1 at the end of the file
};

[[nodiscard]] Place locate(std::FILE* file, off_t start, size_t offset) {
  if (start < 0 || fseeko(file, start, SEEK_SET) != 0) return {};
  Place place{true, 1, 0, -1};
  uint64_t line_start = 0;
  uint64_t position = 0;
  char buffer[kSnapshotReadBufferBytes];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i, ++position) {
      if (position == offset) {
        place.found = static_cast<unsigned char>(buffer[i]);
        place.column = offset - line_start + 1;
        return place;
      }
      if (buffer[i] == '\n') {
        ++place.line;
        line_start = position + 1;
      }
    }
  }
  place.column = offset - line_start + 1;
  return place;
}

[[nodiscard]] std::string found_text(int found) {
  if (found < 0) return "end of file";
  if (found == 0) return "a NUL byte";
  if (found > 0x20 && found < 0x7F) return fmt::format("`{}`", static_cast<char>(found));
  return fmt::format("byte 0x{:02x}", found);
}

[[nodiscard]] std::string syntax_message(rapidjson::ParseErrorCode code, int found) {
  using namespace rapidjson;
  const std::string f = found_text(found);
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "expected a JSON value, found " + f;
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters after the root value, found " + f;
    case kParseErrorValueInvalid:
      return "expected a JSON value, found " + f;
    case kParseErrorObjectMissName:
      return "expected a quoted object key, found " + f;
    case kParseErrorObjectMissColon:
      return "expected `:` after an object key, found " + f;
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}` after an object member, found " + f;
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]` after an array element, found " + f;
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape in a string: expected four hexadecimal digits";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid \\u escape in a string: unpaired UTF-16 surrogate";
    case kParseErrorStringEscapeInvalid:
      if (found == '\\') return "invalid escape sequence in a string";
      return "unescaped control character (" + f + ") in a string";
    case kParseErrorStringMissQuotationMark:
      return "unterminated string, found " + f;
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in a string, starting with " + f;
    case kParseErrorNumberTooBig:
      return "number is too large to be represented";
    case kParseErrorNumberMissFraction:
      return "expected a digit after the decimal point, found " + f;
    case kParseErrorNumberMissExponent:
      return "expected a digit in the exponent, found " + f;
    default:
      break;
  }
  return GetParseError_En(code);
}

// "{message} at line L column C", or at a byte offset when the file cannot be
// read again.
[[nodiscard]] SnapshotReadError error_at(const Place& place, size_t offset,
                                         std::string_view message) {
  if (!place.known) return {fmt::format("{} at byte {}", message, offset)};
  return {fmt::format("{} at line {} column {}", message, place.line, place.column)};
}

// Whether the stream stopped at the end of the file rather than at a NUL
// byte, after which nothing counts as whitespace after the root.
[[nodiscard]] bool stopped_at_end(std::FILE* file, off_t start,
                                  const rapidjson::FileReadStream& stream) {
  const off_t end = ftello(file);
  return start < 0 || end < 0 || stream.Tell() >= static_cast<size_t>(end - start);
}

// The reader refuses the \u escape of a leading surrogate that no trailing
// one follows, but decodes that of a lone trailing surrogate like a character,
// into bytes that are not UTF-8. The checked pass reads through this stream,
// which follows the escapes as the reader takes their bytes; at a trailing
// surrogate that does not complete a pair it ends the input, so that the
// reader stops right there, and keeps the offset of the escape's backslash to
// report it as the reader reports the leading one. The reader takes a
// backslash only inside a string, where it always opens an escape, and takes
// only the hexadecimal digits of a \u escape. The quick pass needs no such
// stream: such a string decodes beyond ASCII, which makes it give way.
/// The input of the checked pass: the file's stream, ended at the first lone
/// trailing-surrogate escape.
class SurrogateCheckingStream {
 public:
  /// The reader's character type.
  using Ch = char;

  /// Reads from `stream`.
  explicit SurrogateCheckingStream(rapidjson::FileReadStream& stream) : stream_(stream) {}

  /// The next byte; a NUL byte once a lone trailing surrogate was taken.
  Ch Peek() const { return lone_trailing_ ? '\0' : stream_.Peek(); }

  /// Takes the next byte.
  Ch Take() {
    const Ch c = stream_.Take();
    follow(c);
    return c;
  }

  /// Offset of the next byte.
  size_t Tell() const { return stream_.Tell(); }

  /// Offset of the backslash of the lone trailing-surrogate escape that ended
  /// the input, if one did.
  [[nodiscard]] std::optional<size_t> lone_trailing_surrogate() const { return lone_trailing_; }

  // Named by the reader's branches for parsing in place, which this one
  // never takes.
  /// Never called.
  Ch* PutBegin() { fatal_internal("the snapshot is not parsed in place"); }
  /// Never called.
  void Put(Ch) { fatal_internal("the snapshot is not parsed in place"); }
  /// Never called.
  size_t PutEnd(Ch*) { fatal_internal("the snapshot is not parsed in place"); }

 private:
  /// Where the last byte taken left an escape: outside one, after its
  /// backslash, or among its hexadecimal digits.
  enum class State : uint8_t { Text, Escape, Digits };

  /// Follows the escapes through the byte `c` just taken.
  void follow(Ch c) {
    switch (state_) {
      case State::Text:
        if (c == '\\') {
          state_ = State::Escape;
          escape_ = stream_.Tell() - 1;
          return;
        }
        after_leading_ = false;
        return;
      case State::Escape:
        if (c != 'u') {
          state_ = State::Text;
          after_leading_ = false;
          return;
        }
        state_ = State::Digits;
        digits_ = 0;
        code_ = 0;
        return;
      case State::Digits: {
        const auto byte = static_cast<unsigned char>(c);
        code_ = code_ * 16 + (byte <= '9' ? byte - '0' : (byte | 0x20) - 'a' + 10);
        if (++digits_ < 4) return;
        state_ = State::Text;
        const bool trailing = code_ >= 0xDC00 && code_ <= 0xDFFF;
        if (trailing && !after_leading_) lone_trailing_ = escape_;
        after_leading_ = code_ >= 0xD800 && code_ <= 0xDBFF;
        return;
      }
    }
  }

  /// The file's stream.
  rapidjson::FileReadStream& stream_;
  /// Where the last byte taken left an escape.
  State state_ = State::Text;
  /// Hexadecimal digits of the current \u escape taken so far, and their value.
  unsigned digits_ = 0;
  unsigned code_ = 0;
  /// Offset of the current escape's backslash.
  size_t escape_ = 0;
  /// Whether the last thing taken was a leading-surrogate escape.
  bool after_leading_ = false;
  /// Offset of the lone trailing-surrogate escape that ended the input.
  std::optional<size_t> lone_trailing_;
};

// The quick pass: the snapshot, or nothing where it gives way.
[[nodiscard]] std::optional<ExchangeScheduleSnapshot> read_quickly(std::FILE* file, off_t start) {
  char buffer[kSnapshotReadBufferBytes];
  rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
  ExchangeScheduleSnapshot snapshot;
  SnapshotHandler<Pass::Quick> handler(snapshot, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kQuickParseFlags>(stream, handler);
  if (result.IsError() || std::ferror(file) || !stopped_at_end(file, start, stream))
    return std::nullopt;
  return snapshot;
}

// The checked pass: the snapshot or the failure to report.
[[nodiscard]] SnapshotReadResult read_checked(std::FILE* file, off_t start) {
  char buffer[kSnapshotReadBufferBytes];
  errno = 0;
  rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
  ExchangeScheduleSnapshot snapshot;
  SnapshotHandler<Pass::Checked> handler(snapshot, stream);
  rapidjson::Reader reader;
  SurrogateCheckingStream checking(stream);
  const rapidjson::ParseResult parsed = reader.Parse<kCheckedParseFlags>(checking, handler);
  // Where the stream ended the input, the escape is the failure.
  const std::optional<size_t> lone_trailing = checking.lone_trailing_surrogate();
  const rapidjson::ParseResult result =
      lone_trailing ? rapidjson::ParseResult(rapidjson::kParseErrorStringUnicodeSurrogateInvalid,
                                             *lone_trailing)
                    : parsed;

  // The stream reads a failed read as the end of the file; the file knows.
  if (std::ferror(file))
    return std::unexpected(SnapshotReadError{os_error_text(errno != 0 ? errno : EIO)});

  if (result.Code() == rapidjson::kParseErrorTermination) {
    const size_t offset = handler.error_offset();
    return std::unexpected(error_at(locate(file, start, offset), offset, handler.error()));
  }
  if (result.IsError()) {
    const Place place = locate(file, start, result.Offset());
    return std::unexpected(
        error_at(place, result.Offset(), syntax_message(result.Code(), place.found)));
  }
  if (!stopped_at_end(file, start, stream))
    return std::unexpected(error_at(locate(file, start, stream.Tell()), stream.Tell(),
                                    "trailing characters after the root value, found a NUL byte"));
  return snapshot;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A copy of what remains of `file` in an anonymous temporary file, positioned
// at its start, or the operating system's error.
[[nodiscard]] std::expected<std::unique_ptr<std::FILE, FileCloser>, SnapshotReadError>
seekable_copy(std::FILE* file) {
  std::unique_ptr<std::FILE, FileCloser> copy(std::tmpfile());
  if (!copy) return std::unexpected(SnapshotReadError{os_error_text(errno)});
  char buffer[kSnapshotReadBufferBytes];
  errno = 0;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n > 0 && std::fwrite(buffer, 1, n, copy.get()) != n)
      return std::unexpected(SnapshotReadError{os_error_text(errno != 0 ? errno : EIO)});
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file) || std::fflush(copy.get()) != 0 || fseeko(copy.get(), 0, SEEK_SET) != 0)
    return std::unexpected(SnapshotReadError{os_error_text(errno != 0 ? errno : EIO)});
  return copy;
}

// The fast reader over the whole file in memory; nothing where it gives way.
// The buffer is released before the exact reader starts.
[[nodiscard]] std::optional<ExchangeScheduleSnapshot> read_fast(std::FILE* file) {
  const std::optional<SnapshotBytes> bytes = read_snapshot_bytes(file);
  if (!bytes) return std::nullopt;
  return read_snapshot_fast(*bytes);
}

// The readers over a file that can seek, from `start`.
[[nodiscard]] SnapshotReadResult read_seekable(std::FILE* file, off_t start,
                                               SnapshotReaders readers) {
  if (readers == SnapshotReaders::FastThenExact) {
    std::optional<ExchangeScheduleSnapshot> snapshot = read_fast(file);
    if (snapshot) return std::move(*snapshot);
    std::clearerr(file);
    if (fseeko(file, start, SEEK_SET) != 0)
      return std::unexpected(SnapshotReadError{os_error_text(errno != 0 ? errno : EIO)});
  }
  std::optional<ExchangeScheduleSnapshot> snapshot = read_quickly(file, start);
  if (snapshot) return std::move(*snapshot);
  std::clearerr(file);
  if (fseeko(file, start, SEEK_SET) != 0)
    return std::unexpected(SnapshotReadError{os_error_text(errno != 0 ? errno : EIO)});
  return read_checked(file, start);
}

}  // namespace

SnapshotReadResult read_snapshot(std::FILE* file, SnapshotReaders readers) {
  // No count from the file is reserved ahead: every list grows with the
  // bytes that make its elements, so only a file whose records outgrow
  // memory ends here, as a failure to read it.
  try {
    const off_t start = ftello(file);
    // A pipe or a terminal cannot be read again, yet telling a NUL byte from
    // the end of the input and placing a failure by line and column both
    // need a second look: such input is read through a seekable copy.
    if (start < 0) {
      VEXA_TRY(const auto copy, seekable_copy(file));
      return read_seekable(copy.get(), 0, readers);
    }
    return read_seekable(file, start, readers);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotReadError{os_error_text(ENOMEM)});
  }
}

}  // namespace vexa
