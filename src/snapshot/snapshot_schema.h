#pragma once
// The snapshot's schema, written once: for every record its name and its
// fields in declared order (the order of the array form and of the written
// file), each with its key, the member that holds it and the kind of its
// value; for the enum its name and variants. Both readers dispatch through it
// and the writer walks it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "snapshot/snapshot.h"

namespace vexa {

/// What a field's value is in a snapshot file.
enum class SnapshotValueKind : uint8_t {
  U16,     ///< a non-negative integer below 2^16
  U32,     ///< a non-negative integer below 2^32
  Enum,    ///< a variant name, or an object holding the name as its only key, null as its value
  Record,  ///< an object of the record's fields, or an array of them in declared order
  List,    ///< an array of elements
};

/// How a list grows while a reader fills it. Both readers grow a list alike,
/// so that a file takes the same memory whichever reads it.
enum class ListGrowth : uint8_t {
  /// From empty, as the vector grows by itself.
  Plain,
  /// The first element reserves the smallest heap block's worth: a list of
  /// two or three spares its reallocations at no cost in memory. An empty
  /// list allocates nothing.
  SmallestBlock,
  /// kReservedListElements are reserved as the list opens, since such lists
  /// come in numbers.
  Reserved,
};

/// Bytes of the smallest heap block (ListGrowth::SmallestBlock).
inline constexpr size_t kSmallestBlockBytes = 24;

/// Elements reserved as a ListGrowth::Reserved list opens.
inline constexpr size_t kReservedListElements = 16;

/// The schema of the record type `Record`: `kName`, and `kFields`, a tuple of
/// SnapshotField in declared order. Specialised for every record below.
template <class Record>
struct RecordSchema;

/// The schema of the enum type `Enum`: `kName`, and `kVariants`, an array of
/// EnumVariant. Specialised for every enum below.
template <class Enum>
struct EnumSchema;

/// A type with a record schema.
template <class T>
concept SnapshotRecord = requires {
  RecordSchema<T>::kFields;
};

/// A type with an enum schema.
template <class T>
concept SnapshotEnum = requires {
  EnumSchema<T>::kVariants;
};

/// Whether `T` is a list (a std::vector) of snapshot values.
template <class T>
inline constexpr bool kIsSnapshotList = false;
/// A std::vector is a list.
template <class Element>
inline constexpr bool kIsSnapshotList<std::vector<Element>> = true;

/// The kind of a value of type `T`.
template <class T>
[[nodiscard]] consteval SnapshotValueKind value_kind_of() {
  if constexpr (std::is_same_v<T, uint16_t>) {
    return SnapshotValueKind::U16;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return SnapshotValueKind::U32;
  } else if constexpr (SnapshotEnum<T>) {
    return SnapshotValueKind::Enum;
  } else if constexpr (SnapshotRecord<T>) {
    return SnapshotValueKind::Record;
  } else {
    static_assert(kIsSnapshotList<T>,
                  "a snapshot value is an integer, an enum, a record or a list");
    return SnapshotValueKind::List;
  }
}

/// One field of a record: its key, the member that holds its value, the
/// value's kind and, for a list, how it grows.
template <class Record, class Value>
struct SnapshotField {
  /// The type of the field's value.
  using ValueType = Value;
  /// The kind of the field's value.
  static constexpr SnapshotValueKind kKind = value_kind_of<Value>();

  /// The key in the object form.
  std::string_view name;
  /// Where the record holds the value.
  Value Record::*member;
  /// How the list grows; ListGrowth::Plain for any other kind.
  ListGrowth growth;
};

/// The field named `name` held in `member`.
template <class Record, class Value>
[[nodiscard]] consteval SnapshotField<Record, Value> snapshot_field(
    std::string_view name, Value Record::*member, ListGrowth growth = ListGrowth::Plain) {
  return {name, member, growth};
}

/// One variant of an enum: its name and its value.
template <class Enum>
struct EnumVariant {
  /// The name in a file.
  std::string_view name;
  /// The value it stands for.
  Enum value;
};

/// The item width: "Word32" or "Paired64".
template <>
struct EnumSchema<ExchangeItemWidth> {
  /// The enum's name in messages.
  static constexpr std::string_view kName = "ExchangeItemWidth";
  /// The variants, in declared order.
  static constexpr std::array<EnumVariant<ExchangeItemWidth>, 2> kVariants = {{
      {"Word32", ExchangeItemWidth::Word32},
      {"Paired64", ExchangeItemWidth::Paired64},
  }};
};

/// A receiving tile and the address there.
template <>
struct RecordSchema<ExchangeScheduleDestination> {
  /// The record's name in messages.
  static constexpr std::string_view kName = "ExchangeScheduleDestination";
  /// The fields, in declared order.
  static constexpr std::tuple kFields = {
      snapshot_field("tile", &ExchangeScheduleDestination::tile),
      snapshot_field("address", &ExchangeScheduleDestination::address),
  };
};

/// A transfer.
template <>
struct RecordSchema<ExchangeScheduleTransfer> {
  /// The record's name in messages.
  static constexpr std::string_view kName = "ExchangeScheduleTransfer";
  /// The fields, in declared order.
  static constexpr std::tuple kFields = {
      snapshot_field("source", &ExchangeScheduleTransfer::source),
      snapshot_field("source_addresses", &ExchangeScheduleTransfer::source_addresses,
                     ListGrowth::SmallestBlock),
      snapshot_field("destinations", &ExchangeScheduleTransfer::destinations,
                     ListGrowth::SmallestBlock),
      snapshot_field("words", &ExchangeScheduleTransfer::words),
      snapshot_field("width", &ExchangeScheduleTransfer::width),
  };
};

/// A phase.
template <>
struct RecordSchema<ExchangeScheduleProblem> {
  /// The record's name in messages.
  static constexpr std::string_view kName = "ExchangeScheduleProblem";
  /// The fields, in declared order. Transfer lists grow plainly: a file may
  /// hold a great many phases with few or no transfers, and a reserve per
  /// phase would cost far more memory than the file itself.
  static constexpr std::tuple kFields = {
      snapshot_field("phase", &ExchangeScheduleProblem::phase),
      snapshot_field("transfers", &ExchangeScheduleProblem::transfers),
  };
};

/// The root record.
template <>
struct RecordSchema<ExchangeScheduleSnapshot> {
  /// The record's name in messages.
  static constexpr std::string_view kName = "ExchangeScheduleSnapshot";
  /// The fields, in declared order.
  static constexpr std::tuple kFields = {
      snapshot_field("schema_version", &ExchangeScheduleSnapshot::schema_version),
      snapshot_field("tile_count", &ExchangeScheduleSnapshot::tile_count),
      snapshot_field("phases", &ExchangeScheduleSnapshot::phases, ListGrowth::Reserved),
  };
};

/// The number of fields of `Record`.
template <SnapshotRecord Record>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(RecordSchema<Record>::kFields)>;

/// Field `I` of `Record`.
template <SnapshotRecord Record, size_t I>
inline constexpr const auto& kField = std::get<I>(RecordSchema<Record>::kFields);

/// The keys of `Record`'s fields in declared order.
template <SnapshotRecord Record>
inline constexpr std::array<std::string_view, kFieldCount<Record>> kFieldNames = std::apply(
    [](const auto&... field) { return std::array{field.name...}; }, RecordSchema<Record>::kFields);

/// Calls `visit(field)` for every field of `Record` in declared order.
template <SnapshotRecord Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, RecordSchema<Record>::kFields);
}

/// `visit(std::integral_constant<size_t, I>{})` for the field `I` at
/// position `index` of `Record`, which must be below its field count (a
/// default result otherwise): the field, as `kField<Record, I>`, is then a
/// constant of the visitor.
template <SnapshotRecord Record, class Visit>
[[nodiscard]] constexpr auto visit_field(size_t index, Visit&& visit) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    decltype(visit(std::integral_constant<size_t, 0>{})) result{};
    (void)((index == I && (result = visit(std::integral_constant<size_t, I>{}), true)) || ...);
    return result;
  }
  (std::make_index_sequence<kFieldCount<Record>>{});
}

/// The name of `value`, the first variant's for a value no variant has.
template <SnapshotEnum Enum>
[[nodiscard]] constexpr std::string_view variant_name(Enum value) {
  for (const EnumVariant<Enum>& variant : EnumSchema<Enum>::kVariants)
    if (variant.value == value) return variant.name;
  return EnumSchema<Enum>::kVariants[0].name;
}

namespace snapshot_schema_detail {

/// Whether the keys of `Record` are distinct and fit a reader's bit set of
/// given fields.
template <SnapshotRecord Record>
[[nodiscard]] consteval bool has_distinct_keys() {
  const auto& names = kFieldNames<Record>;
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return names.size() > 0 && names.size() <= 8;
}

/// Whether only list fields of `Record` name a growth.
template <SnapshotRecord Record>
[[nodiscard]] consteval bool grows_only_lists() {
  bool only_lists = true;
  for_each_field<Record>([&]<class Field>(const Field& field) {
    if (Field::kKind != SnapshotValueKind::List && field.growth != ListGrowth::Plain)
      only_lists = false;
  });
  return only_lists;
}

}  // namespace snapshot_schema_detail

static_assert(snapshot_schema_detail::has_distinct_keys<ExchangeScheduleSnapshot>() &&
              snapshot_schema_detail::has_distinct_keys<ExchangeScheduleProblem>() &&
              snapshot_schema_detail::has_distinct_keys<ExchangeScheduleTransfer>() &&
              snapshot_schema_detail::has_distinct_keys<ExchangeScheduleDestination>());
static_assert(snapshot_schema_detail::grows_only_lists<ExchangeScheduleSnapshot>() &&
              snapshot_schema_detail::grows_only_lists<ExchangeScheduleProblem>() &&
              snapshot_schema_detail::grows_only_lists<ExchangeScheduleTransfer>() &&
              snapshot_schema_detail::grows_only_lists<ExchangeScheduleDestination>());

}  // namespace vexa
