// Readers and writers of the payload records of memory-graph nodes.
#include "vesk/memory/node_payloads.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/value.hpp"

namespace velmiros::document {

// Turns document values into typed memory-graph records and back, and writes values as compact
// JSON text. Most record codecs hand the work to shared graph-record helpers; the runtime state
// first rewrites its timestamp to seconds, and the procedure step kind is read by hand from a
// table or an array. The direct text writers append to a caller's string and answer false where
// the JSON library has to take over. Failed reads return an error value, which several paths give
// the source range of the offending value.
std::expected<velmiros::base::Uuid, ReadError> ValueCodec<velmiros::base::Uuid>::read(
    const Value& v, const ReadOptions&) {
  if (!v.is_string())
    return std::unexpected(read_errors::invalid_type(v, "a formatted UUID string"));
  // Several text forms are accepted, but the writer has only the one form of to_string, so a UUID
  // read in another form does not come back out as it was spelled.
  if (auto uuid = velmiros::base::parse_uuid_any_form(v.as_string())) return *uuid;
  ReadError e = read_errors::custom("UUID parsing failed: `" + v.as_string() +
                                    "` is no UUID in any of its text forms");
  // The error is built from a message alone, so the range of the value is copied in by hand.
  e.position = v.begin;
  e.end_position = v.end;
  return std::unexpected(std::move(e));
}

Value ValueCodec<velmiros::base::Uuid>::write(const velmiros::base::Uuid& uuid,
                                              const WriteOptions&) {
  return Value(velmiros::base::to_string(uuid));
}

}  // namespace velmiros::document

namespace vesk::memory {

using velmiros::document::ReadOptions;
using velmiros::document::WriteOptions;

// Accepts a bare string or a one-entry table whose value is null, so "Done" and {"Done": null}
// both give Done. {"Done": {}} passes only when the flag is set. The name is not checked against
// any enum here; the caller has to match it.
std::expected<std::string, ReadError> read_enum_name(const Value& v, bool empty_object_is_unit) {
  if (v.is_string()) return v.as_string();
  if (v.is_table()) {
    const Table& entries = v.as_table();
    // Counts entries, not distinct keys, so a table that holds the same key twice is refused too,
    // as is an empty one. This check also makes the front() calls below valid.
    if (entries.size() != 1)
      return std::unexpected(read_errors::invalid_value(v, "map with a single key"));
    const Value& unit = entries.front().second;
    const bool empty_object = unit.is_table() && unit.as_table().empty();
    if (!unit.is_null() && !(empty_object_is_unit && empty_object))
      return std::unexpected(read_errors::invalid_type(unit, "unit"));
    return entries.front().first;
  }
  return std::unexpected(read_errors::invalid_type(v, "string or map"));
}

namespace {

// A table whose key repeats: the JSON library keeps the first place with the last value.
bool repeats_a_key(const Table& table) {
  if (table.size() < 2) return false;
  // Small tables are compared pair by pair, at most 276 comparisons for 24 entries, which needs no
  // allocation. Larger ones pay for a sorted list to avoid quadratic growth.
  if (table.size() <= 24) {
    for (std::size_t i = 1; i < table.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (table[i].first == table[j].first) return true;
      }
    }
    return false;
  }
  // The views point into the keys of the table, so they hold only while the table is left
  // unchanged.
  std::vector<std::string_view> keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.emplace_back(entry.first);
  // Sorting brings equal keys next to each other, which is what adjacent_find needs to see them.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The compact text of `value` as the JSON library writes it, or false (with `out` in any
// state) for what only the library's own path writes: a string that is not well-formed UTF-8
// (which it refuses) or a table whose key repeats.
bool append_compact(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Boolean:
      out += value.as_bool() ? "true" : "false";
      return true;
    case Value::Kind::Integer:
    case Value::Kind::Unsigned: {
      // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
      // characters each, so the conversion cannot run out of room and its error code is not looked
      // at.
      char digits[24];
      const auto written = value.kind() == Value::Kind::Integer
                               ? std::to_chars(digits, digits + sizeof digits, value.as_integer())
                               : std::to_chars(digits, digits + sizeof digits, value.as_unsigned());
      out.append(digits, written.ptr);
      return true;
    }
    case Value::Kind::Float: {
      velmiros::document::append_dumped_json_double(out, value.as_float());
      return true;
    }
    // JSON has no date type, so a date-time goes out as a string holding its own text.
    case Value::Kind::String:
    case Value::Kind::DateTime: {
      const std::string& text =
          value.kind() == Value::Kind::String ? value.as_string() : value.as_datetime().text;
      return velmiros::document::append_json_string_if_utf8(out, text);
    }
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_compact(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Table: {
      const Table& table = value.as_table();
      // Checked for every table on the way down, so a repeated key at any depth makes the whole
      // call answer false. The check comes before this table's brace, but text of the enclosing
      // values may already be in the output.
      if (repeats_a_key(table)) return false;
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : table) {
        if (!first) out.push_back(',');
        first = false;
        if (!velmiros::document::append_json_string_if_utf8(out, key)) return false;
        out.push_back(':');
        if (!append_compact(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

// On false the string may end in a partial value. A caller that goes on using it has to cut it
// back to its former length.
bool append_compact_text(std::string& out, const Value& value) {
  return append_compact(out, value);
}

// True when the keys of every nested table ascend. Only a strictly smaller key after a greater one
// fails, so equal neighbours pass. The comparison is by byte, which puts "Z" before "a".
bool held_in_byte_order(const Value& value) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      if (!held_in_byte_order(element)) return false;
    }
  } else if (value.is_table()) {
    const Table& table = value.as_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (i > 0 && table[i].first < table[i - 1].first) return false;
      if (!held_in_byte_order(table[i].second)) return false;
    }
  }
  return true;
}

// The ordered copy is made only when some table is out of order; a value already in order is
// written without copying. A repeated key still answers false on both paths, since sorting does
// not remove it.
bool append_free_value_text(std::string& out, const Value& value) {
  if (held_in_byte_order(value)) return append_compact(out, value);
  return append_compact(out, keys_in_byte_order(value));
}

// Takes its own copy, orders the children first and then the table itself. Array elements keep
// their places; only table entries move.
Value keys_in_byte_order(Value value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) element = keys_in_byte_order(std::move(element));
  } else if (value.is_table()) {
    Table& table = value.as_table();
    for (auto& entry : table) entry.second = keys_in_byte_order(std::move(entry.second));
    // The sort has to be stable: entries with the same key keep their relative order, so the last
    // value given for a key is still the last one after sorting.
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return value;
}

bool append_compact_string(std::string& out, std::string_view text) {
  return velmiros::document::append_json_string_if_utf8(out, text);
}

std::string compact_text(const Value& value) {
  // Written straight from the value, the same bytes as the JSON library's compact text of it
  // without building the library's document first; what the direct writer leaves to it (a
  // repeated key, text that is not UTF-8, which it refuses) takes the library's path.
  std::string out;
  out.reserve(256);
  if (append_compact(out, value)) return out;
  // The partial text in the local string is dropped and the value is written anew. For text that
  // is not UTF-8, dump() throws in its default mode, so this function can throw where
  // append_compact_text answers false.
  return velmiros::document::to_ordered_json(value).dump();
}

std::expected<StrengthEvent, ReadError> Codec<StrengthEvent>::read(const Value& v,
                                                                   const ReadOptions&) {
  return read_held_back_graph_record<StrengthEvent>(v);
}
Value Codec<StrengthEvent>::write(const StrengthEvent& e, const WriteOptions&) {
  return write_graph_record(e);
}

// The views point at string literals, so the text stays valid after the error object is gone.
std::string_view TimestampTextError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::TooSmall:
      return "number too small to fit in target type";
    case Kind::TooLarge:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

// Tries a date first, then a signed decimal integer. Text that is neither gets the integer's
// error, so a malformed date is reported as an invalid digit. Spaces are not trimmed and also
// count as invalid digits.
std::expected<std::int64_t, TimestampTextError> parse_unix_or_rfc3339(std::string_view text) {
  using Kind = TimestampTextError::Kind;
  if (auto time = velmiros::base::parse_rfc3339(text)) return velmiros::base::unix_seconds(*time);
  if (text.empty()) return std::unexpected(TimestampTextError{Kind::Empty});
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign is an invalid digit, while wholly empty text was already reported as empty above.
  if (digits.empty()) return std::unexpected(TimestampTextError{Kind::InvalidDigit});
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(TimestampTextError{Kind::InvalidDigit});
  }
  // Accumulated towards the sign so that the lowest value still fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // Tests before multiplying, as signed overflow is undefined. With the value at
      // -922337203685477580, a next digit 8 gives the bound -922337203685477580 and passes,
      // reaching the lowest 64-bit value; a 9 gives the bound -922337203685477579 and is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
        return std::unexpected(TimestampTextError{Kind::TooSmall});
      value = value * 10 - d;
    } else {
      // The mirror of the test above: from 922337203685477580 a next digit 7 still fits and an 8
      // is too large.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return std::unexpected(TimestampTextError{Kind::TooLarge});
      value = value * 10 + d;
    }
  }
  return value;
}

namespace {

// `updated_at` may come as seconds or as text; the record reader then sees seconds.
std::expected<Value, ReadError> updated_at_as_seconds(const Value& v) {
  if (v.kind() == Value::Kind::Integer) return v;
  // Refused whatever its size; only the signed integer kind passes as a number. A float or an
  // explicit null falls through to the type error at the end.
  if (v.kind() == Value::Kind::Unsigned)
    return std::unexpected(read_errors::custom("out of range integral type conversion attempted"));
  if (v.is_string()) {
    auto seconds = parse_unix_or_rfc3339(v.as_string());
    if (!seconds) return std::unexpected(read_errors::custom(std::string(seconds.error().text())));
    Value out(*seconds);
    // The new value takes over the source range of the text it replaces, so a later error about
    // this field can still point at the input.
    out.begin = v.begin;
    out.end = v.end;
    return out;
  }
  return std::unexpected(read_errors::invalid_type(v, "unix timestamp or RFC3339 string"));
}

}  // namespace

std::expected<RuntimeStateNode, ReadError> Codec<RuntimeStateNode>::read(const Value& v,
                                                                         const ReadOptions&) {
  // Index of the timestamp in the array form, where fields go by position. It has to follow the
  // record's field order: if a field is added or moved before it, the wrong element would be
  // converted.
  constexpr std::size_t kUpdatedAt = 4;
  if (v.is_table()) {
    Value copy = v;
    // Does not stop at the first match. Each entry with this key is converted, and a repeated key
    // is left in the copy for the record reader to deal with. A table without the key passes
    // through unchanged.
    for (auto& [key, value] : copy.as_table()) {
      if (key != "updated_at") continue;
      auto seconds = updated_at_as_seconds(value);
      if (!seconds) return std::unexpected(std::move(seconds.error().in_key(key)));
      value = std::move(*seconds);
    }
    return read_held_back_graph_record<RuntimeStateNode>(copy);
  }
  // An array too short to reach the timestamp is not touched here; it goes to the record reader as
  // it came, like a value of any other shape.
  if (v.is_array() && v.as_array().size() > kUpdatedAt) {
    Value copy = v;
    auto seconds = updated_at_as_seconds(copy.as_array()[kUpdatedAt]);
    if (!seconds) return std::unexpected(seconds.error());
    copy.as_array()[kUpdatedAt] = std::move(*seconds);
    return read_held_back_graph_record<RuntimeStateNode>(copy);
  }
  return read_held_back_graph_record<RuntimeStateNode>(v);
}
Value Codec<RuntimeStateNode>::write(const RuntimeStateNode& r, const WriteOptions&) {
  return write_graph_record(r);
}

std::expected<TrajectoryStep, ReadError> Codec<TrajectoryStep>::read(const Value& v,
                                                                     const ReadOptions&) {
  return read_held_back_graph_record<TrajectoryStep>(v);
}
Value Codec<TrajectoryStep>::write(const TrajectoryStep& s, const WriteOptions&) {
  // Its free-form values are written as the value model holds them, keys in byte order.
  const auto held = [](const std::optional<Value>& value) {
    return !value || held_in_byte_order(*value);
  };
  // Spares copying the whole step when both values are absent or already ordered. Both branches
  // must pass the same field list, or the output would depend on how the keys happened to be
  // ordered.
  if (held(s.frame_vars) && held(s.tool_telemetry))
    return write_graph_record(s, {"frame_vars", "tool_telemetry"});
  TrajectoryStep step = s;
  if (step.frame_vars) step.frame_vars = keys_in_byte_order(std::move(*step.frame_vars));
  if (step.tool_telemetry)
    step.tool_telemetry = keys_in_byte_order(std::move(*step.tool_telemetry));
  return write_graph_record(step, {"frame_vars", "tool_telemetry"});
}

std::expected<TrajectoryNode, ReadError> Codec<TrajectoryNode>::read(const Value& v,
                                                                     const ReadOptions&) {
  return read_held_back_graph_record<TrajectoryNode>(v);
}
Value Codec<TrajectoryNode>::write(const TrajectoryNode& t, const WriteOptions&) {
  return write_graph_record(t, {"frame_vars", "fitness_delta"});
}

std::expected<FailureNode, ReadError> Codec<FailureNode>::read(const Value& v, const ReadOptions&) {
  return read_held_back_graph_record<FailureNode>(v);
}
Value Codec<FailureNode>::write(const FailureNode& f, const WriteOptions&) {
  return write_graph_record(f, {"source_namespace", "source_tool"});
}

std::expected<DiscoveredIssue, ReadError> Codec<DiscoveredIssue>::read(const Value& v,
                                                                       const ReadOptions&) {
  return read_graph_record<DiscoveredIssue>(v);
}
Value Codec<DiscoveredIssue>::write(const DiscoveredIssue& d, const WriteOptions&) {
  return write_graph_record(d, {"suggested_fix"});
}

namespace {

using StepKind = ProcedureStepKind::Kind;

// One row describes one alternative, and both the reader and the writer work from it. The first
// field is required in every alternative. The second is required for an adapter call, optional for
// a tool call and absent elsewhere.
struct StepVariant {
  StepKind kind;
  std::string_view tag;
  std::string_view first;   // the first field
  std::string_view second;  // "op" or "args_schema", or empty
  std::string_view name;    // the alternative's name in a length error
};
// The rows must stand in the order of the enum's numeric values, because the writer indexes this
// array by kind. The reader searches by tag and would not notice a misplaced row.
constexpr std::array<StepVariant, 6> kStepVariants{{
    {StepKind::ToolCall, "tool_call", "tool", "args_schema", "ToolCall"},
    {StepKind::AdapterCall, "adapter_call", "adapter", "op", "AdapterCall"},
    {StepKind::Validate, "validate", "target", "", "Validate"},
    {StepKind::Branch, "branch", "condition", "", "Branch"},
    {StepKind::HumanReview, "human_review", "reason", "", "HumanReview"},
    {StepKind::Instruction, "instruction", "text", "", "Instruction"},
}};

}  // namespace

namespace {

// An error that has no place yet takes the place of the value it is about, so that the text
// form names where reading stopped.
ReadError placed_at(ReadError error, const Value& at) {
  // An inner place wins: an error that already points at a field keeps that range when an outer
  // step passes it through here again.
  if (!error.position.known()) {
    error.position = at.begin;
    error.end_position = at.end;
  }
  return error;
}

// The tag must match exactly, case included. The returned pointer refers to the constant table, so
// it stays valid for the whole run.
std::expected<const StepVariant*, ReadError> step_variant(const Value& tag) {
  if (!tag.is_string())
    return std::unexpected(placed_at(read_errors::invalid_type(tag, "variant identifier"), tag));
  for (const auto& candidate : kStepVariants) {
    if (candidate.tag == tag.as_string()) return &candidate;
  }
  std::vector<std::string_view> names;
  for (const auto& candidate : kStepVariants) names.push_back(candidate.tag);
  return std::unexpected(placed_at(read_errors::unknown_variant(tag.as_string(), names), tag));
}

std::size_t field_count(const StepVariant& variant) {
  return variant.second.empty() ? 1 : 2;
}

// "N element(s)", as the expectation of a length error says it.
std::string elements_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// The array form: the tag, then the alternative's fields by position, named here so that both
// forms read their fields alike. A tool call needs only its tool. Elements past the fields are
// refused by the caller once the fields have read, as a value of the wrong type among the
// fields is the first fault of such an array.
std::expected<Table, ReadError> positional_fields(const StepVariant& variant, const Array& items) {
  // Relies on the caller having refused an empty array; with no tag element this unsigned
  // subtraction would wrap round.
  const std::size_t given = items.size() - 1;
  const std::size_t fields = field_count(variant);
  // So ["tool_call", "grep"] is accepted without a schema, while ["adapter_call", "fs"] gives one
  // field where two are needed and fails. The error counts the fields given without the tag, but
  // names the full number of fields the alternative has.
  const std::size_t required = variant.kind == StepKind::AdapterCall ? 2 : 1;
  if (given < required) {
    return std::unexpected(read_errors::invalid_length(
        given, "struct variant ProcedureStepKind::" + std::string(variant.name) + " with " +
                   elements_text(fields)));
  }
  Table named;
  named.emplace_back(std::string(variant.first), items[1]);
  // For an alternative with one field, an extra element is not named here; the caller sees it only
  // through its count.
  if (given >= 2 && fields == 2) named.emplace_back(std::string(variant.second), items[2]);
  return named;
}

}  // namespace

namespace {

// Brings both input forms to one list of named members, then reads them in a single loop. In the
// array form the member pointer refers to the local table, which therefore has to live as long as
// the loop.
std::expected<ProcedureStepKind, ReadError> read_step_kind(const Value& v) {
  const StepVariant* variant = nullptr;
  Table positional;
  const Table* members = nullptr;
  std::size_t surplus = 0;  // array elements past the alternative's fields
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) return std::unexpected(read_errors::missing_field("kind"));
    auto found = step_variant(items.front());
    if (!found) return std::unexpected(std::move(found.error()));
    variant = *found;
    auto named = positional_fields(*variant, items);
    if (!named) return std::unexpected(std::move(named.error()));
    positional = std::move(*named);
    members = &positional;
    // Holds the whole number of elements after the tag once there are too many, not just the
    // excess, and zero otherwise. For ["validate", "a", "b"] it is 2 against one field, and that 2
    // is the length the error reports.
    surplus = items.size() - 1 > field_count(*variant) ? items.size() - 1 : 0;
  } else if (v.is_table()) {
    const Value* tag = nullptr;
    // The scan goes on past the first tag to catch a second one. The tag may stand anywhere in the
    // table, which is why it is found before any field is read.
    for (const auto& [key, value] : v.as_table()) {
      if (key != "kind") continue;
      if (tag) return std::unexpected(read_errors::duplicate_field("kind"));
      tag = &value;
    }
    if (!tag) return std::unexpected(read_errors::missing_field("kind"));
    auto found = step_variant(*tag);
    if (!found) return std::unexpected(std::move(found.error()));
    variant = *found;
    members = &v.as_table();
  } else {
    return std::unexpected(
        read_errors::invalid_type(v, "internally tagged enum ProcedureStepKind"));
  }
  ProcedureStepKind out;
  out.kind = variant->kind;
  bool first_seen = false;
  bool second_seen = false;
  for (const auto& [key, value] : *members) {
    const bool is_first = key == variant->first;
    // Without the test for an empty name, a member whose key is the empty string would match in
    // alternatives that have no second field.
    const bool is_second = !variant->second.empty() && key == variant->second;
    // Unknown members are passed over without an error, and so is the tag itself.
    if (!is_first && !is_second) continue;
    bool& seen = is_first ? first_seen : second_seen;
    if (seen) return std::unexpected(placed_at(read_errors::duplicate_field(key), value));
    seen = true;
    // The schema may be a value of any kind, so it skips the text reading that the other fields go
    // through.
    if (is_second && variant->kind == StepKind::ToolCall) {
      // Held as a JSON value is: object members by key, a repeated key with its last value.
      out.args_schema = velmiros::document::from_json(velmiros::document::to_json(value));
      continue;
    }
    auto text = velmiros::document::detail::read_text(value, "a string");
    if (!text) return std::unexpected(std::move(text.error().in_key(key)));
    (is_first ? out.first : out.second) = std::move(*text);
  }
  if (surplus != 0) {
    return std::unexpected(read_errors::invalid_length(
        surplus, elements_text(field_count(*variant)) + " in sequence"));
  }
  // These two checks matter for the table form, as positional_fields has already counted the
  // array's fields. A tool call without a schema is no error and leaves that member at its
  // default.
  if (!first_seen) return std::unexpected(read_errors::missing_field(variant->first));
  if (variant->kind == StepKind::AdapterCall && !second_seen)
    return std::unexpected(read_errors::missing_field(variant->second));
  return out;
}

}  // namespace

std::expected<ProcedureStepKind, ReadError> Codec<ProcedureStepKind>::read(const Value& v,
                                                                           const ReadOptions&) {
  auto kind = read_step_kind(v);
  // Gives the range of the whole step kind to errors that still have none, such as a missing or
  // repeated tag.
  if (!kind) return std::unexpected(placed_at(std::move(kind.error()), v));
  return kind;
}

Value Codec<ProcedureStepKind>::write(const ProcedureStepKind& k, const WriteOptions&) {
  // The cast requires a kind that is one of the enum's named values; there is no bounds check.
  const StepVariant& variant = kStepVariants[static_cast<std::size_t>(k.kind)];
  Table table;
  table.emplace_back("kind", Value(variant.tag));
  table.emplace_back(std::string(variant.first), Value(k.first));
  // Written for every tool call, even when the input gave no schema, so reading and writing back
  // can add this member.
  if (k.kind == StepKind::ToolCall) table.emplace_back("args_schema", k.args_schema);
  if (k.kind == StepKind::AdapterCall) table.emplace_back("op", Value(k.second));
  return Value(std::move(table));
}

std::expected<ProcedureStep, ReadError> Codec<ProcedureStep>::read(const Value& v,
                                                                   const ReadOptions&) {
  return read_graph_record<ProcedureStep>(v);
}
Value Codec<ProcedureStep>::write(const ProcedureStep& s, const WriteOptions&) {
  return write_graph_record(s, {"rationale"});
}

std::string_view trajectory_outcome_display(TrajectoryOutcome outcome) {
  switch (outcome) {
    case TrajectoryOutcome::Success:
      return "Success";
    case TrajectoryOutcome::PartialSuccess:
      return "PartialSuccess";
    case TrajectoryOutcome::Failure:
      return "Failure";
    case TrajectoryOutcome::Aborted:
      return "Aborted";
  }
  return "Success";
}

}  // namespace vesk::memory
