// The one reader and writer of records.
//
// A record is a plain struct declared with VELMIROS_RECORD (Boost.Describe underneath); its
// defaults are the member initialisers. `read_value<T>` turns a document value (TOML or JSON,
// see toml_text.hpp and json_text.hpp) into T by these rules:
//   - a table is read by key: keys match exactly; unknown keys are skipped with their value;
//     a key given twice (or a key and its alias) fails with "duplicate field `x`"; a missing key
//     keeps its default, or fails with "missing field `x`" when the record makes it required;
//   - an array is read by position, in declaration order; trailing fields keep their defaults,
//     a required one fails with "invalid length N, expected struct X with M elements", and
//     extra elements fail with "invalid length N, expected fewer elements in array" (or are
//     skipped, with ReadOptions::extra_elements_ignored);
//   - any other value fails with "invalid type: <found>, expected struct X".
// Values of the wrong kind fail with "invalid type: <found>, expected <what>", integers out of
// range with "invalid value: integer `-1`, expected u64", and enumeration texts that name no
// variant with "unknown variant `x`, expected one of `a`, `b`, `c`". The first error ends the
// read; each enclosing record puts its key in front of the error's key path.
//
// Types with a reading of their own specialise ValueCodec<T> with `read` and `write`, and
// enumerations specialise EnumTraits<E>. A library whose records live in a namespace of its own
// keeps such specialisations in its own templates and makes them known to the reader through two
// functions found by argument-dependent lookup, declared only (see
// velmiros/types/records/reading.hpp):
//   const Codec* velmiros_value_codec(const T*);       // Codec has static read and write
//   const Traits* velmiros_enum_traits(const E*);      // Traits has name and entries
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"

// Declares a record for the reader and writer: VELMIROS_RECORD(ModelConfig, provider, model).
// Stands after the struct, in its namespace.
#define VELMIROS_RECORD(Type, ...)                                                       \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))                                         \
  [[maybe_unused]] inline constexpr std::string_view velmiros_record_name(const Type*) { \
    return #Type;                                                                        \
  }

// A record whose first members live in a base (declared with BOOST_DESCRIBE_STRUCT), for
// records larger than one description takes (52 members): the base's members come first.
#define VELMIROS_RECORD_EXTENDING(Type, Base, ...)                                       \
  BOOST_DESCRIBE_STRUCT(Type, (Base), (__VA_ARGS__))                                     \
  [[maybe_unused]] inline constexpr std::string_view velmiros_record_name(const Type*) { \
    return #Type;                                                                        \
  }

namespace velmiros::document {

// In which order the entries of a table are read. It decides which error is reported when
// several keys are wrong.
enum class KeyOrder {
  Sorted,  // ascending byte order of the keys (configuration documents)
  Text,    // the order of the text (manifests, JSON text)
};

// How enumerations accept and refuse values.
enum class EnumForm {
  // A string, or a table of one entry whose key names the variant and whose value is empty.
  // Other kinds fail with "invalid type: unit variant, expected string only".
  Config,
  // A string only; other kinds fail with "invalid type: <found>, expected enum <Name>".
  Named,
};

struct ReadOptions {
  KeyOrder key_order = KeyOrder::Sorted;
  EnumForm enum_form = EnumForm::Config;
  // A TOML date-time where a record is expected is taken as a table without known keys.
  bool datetime_as_empty_record = false;
  // Elements of a positional record beyond its last field are skipped instead of refused.
  bool extra_elements_ignored = false;
  // Records with a one-word shorthand of their own accept it (an agent manifest's exec policy);
  // configuration documents take the table only.
  bool shorthand_forms = false;
  // A TOML date-time where a text is expected is taken as its text; where text fields take TOML
  // strings only, it is refused as a value of another type.
  bool datetime_as_text = true;
  // The table of a struct variant (a manifest's `schedule` body) holds only its fields' keys;
  // any other key fails instead of being skipped.
  bool variant_keys_checked = false;
};

// Configuration sections (config.toml).
inline constexpr ReadOptions kConfigReading{KeyOrder::Sorted, EnumForm::Config, false};
// skill.toml and HAND.toml: configuration reading whose text fields take TOML strings only.
inline constexpr ReadOptions kStringsOnlyConfigReading{
    KeyOrder::Sorted, EnumForm::Config, false, false, false, false};
// Manifest text and JSON text.
inline constexpr ReadOptions kTextReading{KeyOrder::Text, EnumForm::Named, true};
// Agent manifest text: as text reading; a positional record ignores elements past its end,
// shorthand forms are accepted, and a struct variant's table takes only its own keys.
inline constexpr ReadOptions kManifestReading{
    KeyOrder::Text, EnumForm::Named, true, true, true, true, true};

struct WriteOptions {
  // JSON writes an absent optional as null; TOML leaves its key out.
  bool absent_as_null = false;
};
inline constexpr WriteOptions kJsonWriting{true};
inline constexpr WriteOptions kTomlWriting{false};

// An alternative key of a record field ("alias" may be written in place of "field").
struct FieldAlias {
  std::string_view alias;
  std::string_view field;
};

// The key under which a member is read and written.
struct FieldKey {
  std::string_view field;
  std::string_view key;
};

// What a record says about its keys beyond their types. A record provides it through
//   inline RecordRules velmiros_record_rules(const MyRecord*) { return {...}; }
// in its namespace.
struct RecordRules {
  std::vector<std::string_view> required;
  std::vector<FieldAlias> aliases;
  // Unsigned fields whose errors name "usize" rather than "u64".
  std::vector<std::string_view> usize_fields;
  // How errors name the kind of record: "struct X", or "struct variant X" for the body of one
  // variant of a tagged union.
  std::string_view kind = "struct";
  // Fields that hold a secret (an API key, a shared secret): an error about their value names
  // only the kind of value found, never the value itself.
  std::vector<std::string_view> secret_fields;
  // Fields whose key is not their member's name, for keys that are no C++ name ("operator").
  // Every other list here names members.
  std::vector<FieldKey> keys;
};

// An enumeration's written form (TOML, JSON, stored rows) and printed form (messages, logs).
template <typename E>
struct EnumEntry {
  E value;
  std::string_view written;
  std::string_view printed = {};
};

// Specialise for each enumeration:
//   template <> struct EnumTraits<Priority> {
//     static constexpr std::string_view name = "Priority";
//     static constexpr std::array<EnumEntry<Priority>, 4> entries{{{Priority::Low, "Low"}, ...}};
//   };
template <typename E>
struct EnumTraits;

namespace detail {
template <typename E>
struct EnumTraitsFor {
  using type = EnumTraits<E>;
};
template <typename E>
requires requires(const E* e) {
  velmiros_enum_traits(e);
}
struct EnumTraitsFor<E> {
  using type = std::remove_cvref_t<decltype(*velmiros_enum_traits(static_cast<const E*>(nullptr)))>;
};
}  // namespace detail

// The traits of an enumeration, wherever they are declared.
template <typename E>
using EnumTraitsOf = typename detail::EnumTraitsFor<E>::type;

template <typename E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  EnumTraitsOf<E>::name;
  EnumTraitsOf<E>::entries;
};

namespace detail {
// An enumeration whose traits set `names_listed` names its choices as "one of `a`, `b`" in the
// unknown-variant message even when it has only two.
template <typename E>
constexpr bool names_listed() {
  if constexpr (requires { EnumTraitsOf<E>::names_listed; }) {
    return EnumTraitsOf<E>::names_listed;
  } else {
    return false;
  }
}
}  // namespace detail

template <DescribedEnum E>
constexpr std::string_view written_name(E value) {
  for (const auto& entry : EnumTraitsOf<E>::entries) {
    if (entry.value == value) return entry.written;
  }
  return {};
}

template <DescribedEnum E>
constexpr std::string_view printed_name(E value) {
  for (const auto& entry : EnumTraitsOf<E>::entries) {
    if (entry.value == value) return entry.printed.empty() ? entry.written : entry.printed;
  }
  return {};
}

template <DescribedEnum E>
constexpr std::optional<E> parse_written_name(std::string_view text) {
  for (const auto& entry : EnumTraitsOf<E>::entries) {
    if (entry.written == text) return entry.value;
  }
  return std::nullopt;
}

template <DescribedEnum E>
std::vector<std::string_view> written_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : EnumTraitsOf<E>::entries) names.push_back(entry.written);
  return names;
}

template <typename T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && requires(const T* t) {
  { velmiros_record_name(t) } -> std::convertible_to<std::string_view>;
};

// The members of a record in declaration order, those of a described base first.
template <typename T>
using RecordMembers = boost::describe::describe_members<T, boost::describe::mod_public |
                                                               boost::describe::mod_inherited>;

template <typename T>
RecordRules record_rules() {
  if constexpr (requires(const T* t) { velmiros_record_rules(t); }) {
    return velmiros_record_rules(static_cast<const T*>(nullptr));
  } else {
    return {};
  }
}

template <typename T>
constexpr std::string_view record_name() {
  return velmiros_record_name(static_cast<const T*>(nullptr));
}

// A list of texts into which any element converts (integers to their digits, tables to compact
// JSON ...); used where identifiers may be written as bare numbers.
struct ConvertedTextList {
  std::vector<std::string> items;
  bool operator==(const ConvertedTextList&) const = default;
};

template <typename T, typename Enable = void>
struct ValueCodec;

template <typename T>
std::expected<T, ReadError> read_value(const Value& value,
                                       const ReadOptions& options = kConfigReading);

template <typename T>
Value write_value(const T& record, const WriteOptions& options = kJsonWriting);

namespace detail {

std::expected<std::string, ReadError> read_text(const Value& v, std::string_view expected);
std::expected<bool, ReadError> read_bool(const Value& v);
// Reads an integer of the given range; `expected` names the kind ("u16", "i64").
std::expected<std::int64_t, ReadError> read_signed(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view expected);
std::expected<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max,
                                                      std::string_view expected);
std::expected<double, ReadError> read_float(const Value& v, bool single_precision);
// The variant name of an enumeration value, by the rules of `form`.
std::expected<std::string, ReadError> read_variant_name(const Value& v, EnumForm form,
                                                        std::string_view enum_name);
std::string converted_text(const Value& v);
// The same error with the faulty value left out of its message ("invalid type: integer,
// expected a string"), for fields whose value must not reach a log line; the value may be `v`
// itself or an element inside it.
ReadError without_value(ReadError error, const Value& v);
// The double whose shortest text is the shortest text of the float, so that 0.7f is written as
// 0.7 and not as 0.699999988079071.
double float_as_shortest_double(float f);

// Integer fields: the expected text from the type.
template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>)
    return "i64";
  else
    return "integer";
}

template <typename I>
std::expected<I, ReadError> read_integer(const Value& v, std::string_view expected) {
  if constexpr (std::is_unsigned_v<I>) {
    auto r = read_unsigned(v, std::numeric_limits<I>::max(), expected);
    if (!r) return std::unexpected(r.error());
    return static_cast<I>(*r);
  } else {
    auto r = read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected);
    if (!r) return std::unexpected(r.error());
    return static_cast<I>(*r);
  }
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads one member of a record; a usize member names "usize" in its errors.
template <typename M>
std::expected<M, ReadError> read_member(const Value& v, const ReadOptions& options, bool usize) {
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (usize) return read_integer<std::uint64_t>(v, "usize");
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    if (usize) {
      auto r = read_integer<std::uint64_t>(v, "usize");
      if (!r) return std::unexpected(r.error());
      return M(*r);
    }
  }
  return read_value<M>(v, options);
}

inline bool contains(const std::vector<std::string_view>& list, std::string_view name) {
  for (auto item : list) {
    if (item == name) return true;
  }
  return false;
}

inline std::string_view key_of(const RecordRules& rules, std::string_view member) {
  for (const auto& entry : rules.keys) {
    if (entry.field == member) return entry.key;
  }
  return member;
}

}  // namespace detail

// Reads a described record from a table or an array. Custom codecs call it for the plain forms.
template <DescribedRecord T>
std::expected<T, ReadError> read_record(const Value& value, const ReadOptions& options) {
  using Members = RecordMembers<T>;
  constexpr std::size_t kFieldCount = boost::mp11::mp_size<Members>::value;
  const RecordRules rules = record_rules<T>();
  const std::string expecting = std::string(rules.kind) + " " + std::string(record_name<T>());

  T record{};
  std::optional<ReadError> error;

  // Reads `v` into member number `index`.
  auto read_field = [&](std::size_t index, const Value& v) {
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (i++ != index) return;
      using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
      auto r =
          detail::read_member<M>(v, options, detail::contains(rules.usize_fields, member.name));
      if (r) {
        record.*member.pointer = std::move(*r);
      } else if (detail::contains(rules.secret_fields, member.name)) {
        error = detail::without_value(std::move(r.error()), v);
      } else {
        error = std::move(r.error());
      }
    });
  };
  auto field_names = [] {
    std::array<std::string_view, kFieldCount> names{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) { names[i++] = member.name; });
    return names;
  };
  // Member names, and the keys they are written under.
  const auto members = field_names();
  auto names = members;
  for (auto& n : names) n = detail::key_of(rules, n);

  const Value* source = &value;
  Value empty_table{Table{}};
  if (value.kind() == Value::Kind::DateTime && options.datetime_as_empty_record) {
    empty_table.begin = value.begin;
    empty_table.end = value.end;
    source = &empty_table;
  }

  if (source->is_table()) {
    std::array<bool, kFieldCount> seen{};
    std::vector<const TableEntry*> entries;
    if (options.key_order == KeyOrder::Sorted) {
      entries = source->sorted_entries();
    } else {
      for (const auto& entry : source->as_table()) entries.push_back(&entry);
    }
    for (const TableEntry* entry : entries) {
      std::string_view key = entry->first;
      for (const auto& alias : rules.aliases) {
        if (alias.alias == key) key = alias.field;
      }
      std::size_t index = kFieldCount;
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (names[i] == key) index = i;
      }
      if (index == kFieldCount) continue;
      if (seen[index]) {
        ReadError e = read_errors::duplicate_field(names[index]);
        e.position = entry->second.begin;
        // JSON text is refused at the repeated key, before its value is read.
        e.end_position = entry->second.key_end.known() ? entry->second.key_end : entry->second.end;
        return std::unexpected(std::move(e));
      }
      seen[index] = true;
      read_field(index, entry->second);
      if (error) return std::unexpected(std::move(error->in_key(entry->first)));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!seen[i] && detail::contains(rules.required, members[i])) {
        ReadError e = read_errors::missing_field(names[i]);
        e.position = source->end;
        e.end_position = source->end;
        return std::unexpected(std::move(e));
      }
    }
    return record;
  }

  if (source->is_array()) {
    const Array& elements = source->as_array();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (i < elements.size()) {
        read_field(i, elements[i]);
        if (error) return std::unexpected(std::move(*error));
      } else if (detail::contains(rules.required, members[i])) {
        ReadError e = read_errors::invalid_length(
            elements.size(), expecting + " with " + std::to_string(kFieldCount) +
                                 (kFieldCount == 1 ? " element" : " elements"));
        e.position = source->end;
        e.end_position = source->end;
        return std::unexpected(std::move(e));
      }
    }
    if (elements.size() > kFieldCount && !options.extra_elements_ignored) {
      // Points at the first element too many, where a streaming JSON reader stops.
      ReadError e = read_errors::too_many_elements(elements.size());
      e.position = elements[kFieldCount].begin;
      e.end_position = elements[kFieldCount].begin;
      return std::unexpected(std::move(e));
    }
    return record;
  }

  Value as_found = *source;
  if (source->kind() == Value::Kind::DateTime) {
    as_found = Value(source->as_datetime().text);
    as_found.begin = source->begin;
  }
  return std::unexpected(read_errors::invalid_type(as_found, expecting));
}

// Writes a described record as a table in declaration order.
template <DescribedRecord T>
Value write_record(const T& record, const WriteOptions& options) {
  using Members = RecordMembers<T>;
  const RecordRules rules = record_rules<T>();
  Table table;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
    const M& field = record.*member.pointer;
    const std::string key(detail::key_of(rules, member.name));
    if constexpr (detail::is_optional<M>::value) {
      if (!field.has_value()) {
        if (options.absent_as_null) table.emplace_back(key, Value());
        return;
      }
    }
    table.emplace_back(key, write_value(field, options));
  });
  return Value(std::move(table));
}

// ---- codecs -------------------------------------------------------------------------------

template <typename T>
struct ValueCodec<T, std::enable_if_t<DescribedRecord<T>>> {
  static std::expected<T, ReadError> read(const Value& v, const ReadOptions& o) {
    return read_record<T>(v, o);
  }
  static Value write(const T& t, const WriteOptions& o) { return write_record(t, o); }
};

template <>
struct ValueCodec<std::string> {
  static std::expected<std::string, ReadError> read(const Value& v, const ReadOptions& o) {
    if (!o.datetime_as_text && v.kind() == Value::Kind::DateTime) {
      // The TOML reader hands a date-time on as a table of one private key: a map.
      Value as_found{Table{}};
      as_found.begin = v.begin;
      as_found.end = v.end;
      return std::unexpected(read_errors::invalid_type(as_found, "a string"));
    }
    return detail::read_text(v, "a string");
  }
  static Value write(const std::string& s, const WriteOptions&) { return Value(s); }
};

template <>
struct ValueCodec<std::filesystem::path> {
  static std::expected<std::filesystem::path, ReadError> read(const Value& v, const ReadOptions&) {
    auto r = detail::read_text(v, "path string");
    if (!r) return std::unexpected(r.error());
    return std::filesystem::path(*r);
  }
  static Value write(const std::filesystem::path& p, const WriteOptions&) {
    return Value(p.string());
  }
};

template <>
struct ValueCodec<bool> {
  static std::expected<bool, ReadError> read(const Value& v, const ReadOptions&) {
    return detail::read_bool(v);
  }
  static Value write(bool b, const WriteOptions&) { return Value(b); }
};

template <typename I>
struct ValueCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::expected<I, ReadError> read(const Value& v, const ReadOptions&) {
    return detail::read_integer<I>(v, detail::integer_name<I>());
  }
  static Value write(I i, const WriteOptions&) {
    if constexpr (std::is_unsigned_v<I>) {
      return Value::from_unsigned(static_cast<std::uint64_t>(i));
    } else {
      return Value(static_cast<std::int64_t>(i));
    }
  }
};

template <>
struct ValueCodec<double> {
  static std::expected<double, ReadError> read(const Value& v, const ReadOptions&) {
    return detail::read_float(v, false);
  }
  static Value write(double d, const WriteOptions&) { return Value(d); }
};

template <>
struct ValueCodec<float> {
  static std::expected<float, ReadError> read(const Value& v, const ReadOptions&) {
    auto r = detail::read_float(v, true);
    if (!r) return std::unexpected(r.error());
    return static_cast<float>(*r);
  }
  static Value write(float f, const WriteOptions&) {
    return Value(detail::float_as_shortest_double(f));
  }
};

template <typename T>
struct ValueCodec<std::optional<T>> {
  static std::expected<std::optional<T>, ReadError> read(const Value& v, const ReadOptions& o) {
    if (v.is_null()) return std::optional<T>();
    auto r = read_value<T>(v, o);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  static Value write(const std::optional<T>& t, const WriteOptions& o) {
    return t ? write_value(*t, o) : Value();
  }
};

template <typename T>
struct ValueCodec<std::vector<T>> {
  static std::expected<std::vector<T>, ReadError> read(const Value& v, const ReadOptions& o) {
    if (!v.is_array()) return std::unexpected(read_errors::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& element : v.as_array()) {
      auto r = read_value<T>(element, o);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Value write(const std::vector<T>& list, const WriteOptions& o) {
    Array out;
    out.reserve(list.size());
    for (const auto& element : list) out.push_back(write_value(element, o));
    return Value(std::move(out));
  }
};

// Maps of any key order (the default one, or one that also compares views).
template <typename T, typename Compare>
struct ValueCodec<std::map<std::string, T, Compare>> {
  static std::expected<std::map<std::string, T, Compare>, ReadError> read(const Value& v,
                                                                          const ReadOptions& o) {
    if (!v.is_table()) return std::unexpected(read_errors::invalid_type(v, "a map"));
    std::vector<const TableEntry*> entries;
    if (o.key_order == KeyOrder::Sorted) {
      entries = v.sorted_entries();
    } else {
      for (const auto& entry : v.as_table()) entries.push_back(&entry);
    }
    std::map<std::string, T, Compare> out;
    for (const TableEntry* entry : entries) {
      auto r = read_value<T>(entry->second, o);
      if (!r) return std::unexpected(std::move(r.error().in_key(entry->first)));
      out.insert_or_assign(entry->first, std::move(*r));
    }
    return out;
  }
  static Value write(const std::map<std::string, T, Compare>& map, const WriteOptions& o) {
    Table out;
    for (const auto& [key, member] : map) out.emplace_back(key, write_value(member, o));
    return Value(std::move(out));
  }
};

// Compiled in record_reader.cpp, so that this header needs only the forward declarations.
template <>
struct ValueCodec<nlohmann::json> {
  static std::expected<nlohmann::json, ReadError> read(const Value& v, const ReadOptions&);
  static Value write(const nlohmann::json& j, const WriteOptions&);
};

template <>
struct ValueCodec<ConvertedTextList> {
  static std::expected<ConvertedTextList, ReadError> read(const Value& v, const ReadOptions&) {
    if (!v.is_array()) return std::unexpected(read_errors::invalid_type(v, "a sequence"));
    ConvertedTextList out;
    for (const auto& element : v.as_array()) out.items.push_back(detail::converted_text(element));
    return out;
  }
  static Value write(const ConvertedTextList& list, const WriteOptions&) {
    Array out;
    for (const auto& item : list.items) out.emplace_back(item);
    return Value(std::move(out));
  }
};

template <typename E>
struct ValueCodec<E, std::enable_if_t<DescribedEnum<E>>> {
  static std::expected<E, ReadError> read(const Value& v, const ReadOptions& o) {
    auto name = detail::read_variant_name(v, o.enum_form, EnumTraitsOf<E>::name);
    if (!name) return std::unexpected(name.error());
    if (auto e = parse_written_name<E>(*name)) return *e;
    ReadError error = detail::names_listed<E>()
                          ? read_errors::unknown_variant_of_list(*name, written_names<E>())
                          : read_errors::unknown_variant(*name, written_names<E>());
    error.position = v.begin;
    error.end_position = v.end;
    return std::unexpected(std::move(error));
  }
  static Value write(E e, const WriteOptions&) { return Value(written_name(e)); }
};

namespace detail {
template <typename T>
struct CodecFor {
  using type = ValueCodec<T>;
};
template <typename T>
requires requires(const T* t) {
  velmiros_value_codec(t);
}
struct CodecFor<T> {
  using type = std::remove_cvref_t<decltype(*velmiros_value_codec(static_cast<const T*>(nullptr)))>;
};
}  // namespace detail

// The codec of a type, wherever it is declared.
template <typename T>
using CodecOf = typename detail::CodecFor<T>::type;

template <typename T>
std::expected<T, ReadError> read_value(const Value& value, const ReadOptions& options) {
  return CodecOf<T>::read(value, options);
}

template <typename T>
Value write_value(const T& record, const WriteOptions& options) {
  return CodecOf<T>::write(record, options);
}

// For a JSON text that does not parse: the fault of the record `T` that a reader reading while
// it parses meets before the text's syntax fault (compared where `placed` puts it, as the
// caller will report it), or nothing.
template <typename T, typename Placed = std::identity>
std::optional<ReadError> record_fault_before(std::string_view text, const ReadError& syntax,
                                             const ReadOptions& options, Placed placed = {}) {
  auto prefix = parse_json_prefix(text);
  if (!prefix) return std::nullopt;
  auto early = read_value<T>(*prefix, options);
  if (early || !record_fault_met_first(placed(early.error()), syntax)) return std::nullopt;
  return std::move(early.error());
}

// Reads a record from JSON text; errors carry their place (render with `json_text()`).
template <typename T>
std::expected<T, ReadError> read_json_text(std::string_view text,
                                           const ReadOptions& options = kTextReading) {
  auto value = parse_json(text);
  if (!value) {
    if (auto fault = record_fault_before<T>(text, value.error(), options)) {
      return std::unexpected(std::move(*fault));
    }
    return std::unexpected(value.error());
  }
  return read_value<T>(*value, options);
}

// A record as a JSON object in declaration order, absent optionals as null.
// (The result type is a parameter so that this header needs only the forward declaration; the
// caller includes <nlohmann/json.hpp>.)
template <typename T, typename OrderedJson = nlohmann::ordered_json>
OrderedJson write_ordered_json(const T& record) {
  return to_ordered_json(write_value(record, kJsonWriting));
}

}  // namespace velmiros::document
