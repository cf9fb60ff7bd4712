// The scalar readers behind the record reader.
#include "velmiros/document/record_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "latest_by_bits.hpp"
#include "velmiros/base/text_replace.hpp"

namespace velmiros::document::detail {
namespace {

// A date-time stands for its text wherever a text is read, and is named as that text.
Value as_text_value(const Value& v) {
  if (v.kind() != Value::Kind::DateTime) return v;
  Value text(v.as_datetime().text);
  text.begin = v.begin;
  text.end = v.end;
  return text;
}

std::string_view kind_word(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return "string";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
      return "integer";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::Boolean:
      return "boolean";
    case Value::Kind::DateTime:
      return "datetime";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Table:
      return "table";
    case Value::Kind::Null:
      return "null";
  }
  return "null";
}

ReadError at(ReadError e, const Value& v) {
  e.position = v.begin;
  e.end_position = v.end;
  return e;
}

}  // namespace

std::expected<std::string, ReadError> read_text(const Value& v, std::string_view expected) {
  if (v.is_string()) return v.as_string();
  if (v.kind() == Value::Kind::DateTime) return v.as_datetime().text;
  return std::unexpected(read_errors::invalid_type(v, expected));
}

std::expected<bool, ReadError> read_bool(const Value& v) {
  if (v.kind() == Value::Kind::Boolean) return v.as_bool();
  return std::unexpected(read_errors::invalid_type(as_text_value(v), "a boolean"));
}

std::expected<std::int64_t, ReadError> read_signed(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view expected) {
  if (v.kind() == Value::Kind::Integer) {
    std::int64_t i = v.as_integer();
    if (i < min || i > max) return std::unexpected(read_errors::invalid_value(v, expected));
    return i;
  }
  if (v.kind() == Value::Kind::Unsigned) {
    return std::unexpected(read_errors::invalid_value(v, expected));
  }
  return std::unexpected(read_errors::invalid_type(as_text_value(v), expected));
}

std::expected<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max,
                                                      std::string_view expected) {
  if (v.kind() == Value::Kind::Integer) {
    std::int64_t i = v.as_integer();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return std::unexpected(read_errors::invalid_value(v, expected));
    }
    return static_cast<std::uint64_t>(i);
  }
  if (v.kind() == Value::Kind::Unsigned) {
    if (v.as_unsigned() > max) return std::unexpected(read_errors::invalid_value(v, expected));
    return v.as_unsigned();
  }
  return std::unexpected(read_errors::invalid_type(as_text_value(v), expected));
}

std::expected<double, ReadError> read_float(const Value& v, bool single_precision) {
  std::string_view expected = single_precision ? "f32" : "f64";
  double d = 0;
  if (v.kind() == Value::Kind::Float) {
    d = v.as_float();
  } else if (v.kind() == Value::Kind::Integer) {
    d = static_cast<double>(v.as_integer());
  } else if (v.kind() == Value::Kind::Unsigned) {
    d = static_cast<double>(v.as_unsigned());
  } else {
    return std::unexpected(read_errors::invalid_type(as_text_value(v), expected));
  }
  // A finite number beyond the single-precision range would silently become infinite.
  if (single_precision && std::isfinite(d) &&
      std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::unexpected(read_errors::invalid_value(v, expected));
  }
  return d;
}

std::expected<std::string, ReadError> read_variant_name(const Value& v, EnumForm form,
                                                        std::string_view enum_name) {
  if (v.is_string()) return v.as_string();
  // A configuration enumeration takes a string or a one-entry table only; a date-time there is
  // refused like a number.
  if (v.kind() == Value::Kind::DateTime && form == EnumForm::Named) return v.as_datetime().text;
  if (form == EnumForm::Named) {
    return std::unexpected(read_errors::invalid_type(v, "enum " + std::string(enum_name)));
  }
  if (!v.is_table()) {
    return std::unexpected(
        at(read_errors::unit_variant("string only"), v));
  }
  const Table& table = v.as_table();
  if (table.empty()) {
    return std::unexpected(
        at(read_errors::custom("wanted exactly 1 element, found 0 elements"), v));
  }
  if (table.size() > 1) {
    return std::unexpected(
        at(read_errors::custom("wanted exactly 1 element, more than 1 element"), v));
  }
  const auto& [key, content] = table.front();
  if (content.is_table()) {
    if (!content.as_table().empty()) {
      return std::unexpected(at(read_errors::custom("expected empty table"), content));
    }
  } else if (content.is_array()) {
    if (!content.as_array().empty()) {
      return std::unexpected(at(read_errors::custom("expected empty array"), content));
    }
  } else {
    return std::unexpected(at(
        read_errors::custom("expected table, found " + std::string(kind_word(content))), content));
  }
  return key;
}

namespace {

void collect_leaves(const Value& v, std::vector<const Value*>& leaves) {
  if (v.is_array()) {
    for (const Value& element : v.as_array()) collect_leaves(element, leaves);
  } else if (v.is_table()) {
    for (const auto& entry : v.as_table()) collect_leaves(entry.second, leaves);
  } else if (v.kind() != Value::Kind::Null) {
    leaves.push_back(&v);
  }
}

// The kind alone, as it stands in place of describe_found's value.
std::string_view kind_alone(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean:
      return "boolean";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    default:
      return "string";
  }
}

}  // namespace

// The error is mended from the values, never by taking its message apart (a value can confuse
// any such reading). The faulty value is the scalar of the field that stands where the error
// points, or, for values without a place, any scalar of the field (it may be an element deep
// inside: a map entry, a list element). Where the message describes it ("invalid type: string
// \"...\""), the kind alone takes its place; a message that quotes it otherwise has its text
// taken out.
ReadError without_value(ReadError error, const Value& v) {
  std::vector<const Value*> leaves;
  collect_leaves(v, leaves);
  std::vector<const Value*> faulty;
  if (error.position.known()) {
    for (const Value* leaf : leaves) {
      if (leaf->begin.line == error.position.line && leaf->begin.column == error.position.column)
        faulty.push_back(leaf);
    }
  }
  if (faulty.empty()) faulty = leaves;
  std::vector<base::TextReplacement> described, bare;
  for (const Value* leaf : faulty) {
    described.push_back({describe_found(*leaf), std::string(kind_alone(*leaf))});
    const std::string* text = leaf->is_string()                       ? &leaf->as_string()
                              : leaf->kind() == Value::Kind::DateTime ? &leaf->as_datetime().text
                                                                      : nullptr;
    if (text) {
      described.push_back({"`" + *text + "`", "`[redacted]`"});  // an unknown variant
      bare.push_back({*text, "[redacted]"});
    }
  }
  std::string message = base::replace_each(error.message, described);
  // A type or value error names a value only as describe_found writes it; any other message
  // that did not quote it in a known form has its text cut out wherever it stands.
  const bool described_form =
      error.kind == ReadError::Kind::InvalidType || error.kind == ReadError::Kind::InvalidValue;
  if (message == error.message && !described_form) message = base::replace_each(message, bare);
  error.message = std::move(message);
  error.secret_value = true;
  return error;
}

double float_as_shortest_double(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  // A record's floats are mostly the same few values written again and again (scores,
  // weights, defaults): the answers for the latest ones are kept by their bits.
  thread_local LatestByBits<std::uint32_t, double> kept;
  const auto bits = std::bit_cast<std::uint32_t>(f);
  if (const double* known = kept.find(bits)) return *known;
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  kept.keep(bits, d);
  return d;
}

std::string converted_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Integer:
      return std::to_string(v.as_integer());
    case Value::Kind::Unsigned:
      return std::to_string(v.as_unsigned());
    case Value::Kind::Float:
      return std::isfinite(v.as_float()) ? to_compact_json(v) : "null";
    case Value::Kind::DateTime:
      return v.as_datetime().text;
    case Value::Kind::Boolean:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Array:
    case Value::Kind::Table:
      return to_compact_json(v);
  }
  return "null";
}

}  // namespace velmiros::document::detail

namespace velmiros::document {

std::expected<nlohmann::json, ReadError> ValueCodec<nlohmann::json>::read(const Value& v,
                                                                          const ReadOptions&) {
  return to_json(v);
}

Value ValueCodec<nlohmann::json>::write(const nlohmann::json& j, const WriteOptions&) {
  return from_json(j);
}

}  // namespace velmiros::document
