// Reading of a legacy YAML channel file.
//
// YAML scalars carry no kind of their own; a plain (unquoted) scalar is resolved by the core
// schema (null, boolean, integer, float, else string) only where the kind matters: for the
// port, and to name what was found in an error.
#include "velmiros/types/config/legacy_yaml_channel.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <limits>
#include <string>

#include "velmiros/document/yaml_nesting.hpp"

namespace velmiros::types {
namespace {

constexpr std::string_view kRecordName = "struct LegacyYamlChannelConfig";

SourcePos position_of(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

ReadError at(ReadError error, const YAML::Node& node) {
  error.position = position_of(node.Mark());
  error.end_position = error.position;
  return error;
}

bool is_plain(const YAML::Node& node) {
  return node.Tag() == "?";
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (text == name) return true;
  }
  return false;
}

// An integer of the core schema: decimal with an optional sign, or 0x, 0o, 0b digits.
std::optional<std::int64_t> core_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && one_of(text.substr(1, 1), {"x", "o", "b"})) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> core_float(std::string_view text) {
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A node as the document value it stands for, as far as an error needs to name it.
Value resolved(const YAML::Node& node) {
  if (node.IsNull()) return Value();
  if (node.IsSequence()) return Value(Array{});
  if (node.IsMap()) return Value(Table{});
  const std::string& text = node.Scalar();
  if (!is_plain(node)) return Value(text);
  if (one_of(text, {"true", "True", "TRUE"})) return Value(true);
  if (one_of(text, {"false", "False", "FALSE"})) return Value(false);
  if (auto i = core_integer(text)) return Value(*i);
  if (auto f = core_float(text)) return Value(*f);
  return Value(text);
}

ReadError wrong_kind(const YAML::Node& node, std::string_view expected) {
  return at(read_errors::invalid_type(resolved(node), expected), node);
}

std::expected<std::string, ReadError> scalar_text(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::unexpected(wrong_kind(node, "a string"));
  return node.Scalar();
}

// Reads one field's value by the field's type.
template <typename M>
std::expected<M, ReadError> read_field(const YAML::Node& node) {
  if constexpr (std::is_same_v<M, std::string>) {
    return scalar_text(node);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (node.IsNull()) return M();
    auto text = scalar_text(node);
    if (!text) return std::unexpected(text.error());
    return M(std::move(*text));
  } else if constexpr (std::is_same_v<M, std::optional<std::uint16_t>>) {
    if (node.IsNull()) return M();
    Value value = resolved(node);
    if (value.kind() != Value::Kind::Integer) return std::unexpected(wrong_kind(node, "u16"));
    if (value.as_integer() < 0 || value.as_integer() > 65535) {
      return std::unexpected(at(read_errors::invalid_value(value, "u16"), node));
    }
    return M(static_cast<std::uint16_t>(value.as_integer()));
  } else {
    static_assert(std::is_same_v<M, std::vector<std::string>>);
    if (node.IsNull() || (node.IsScalar() && node.Scalar().empty())) return M();
    if (!node.IsSequence()) return std::unexpected(wrong_kind(node, "a sequence"));
    M out;
    for (const auto& element : node) {
      auto text = scalar_text(element);
      if (!text) return std::unexpected(text.error());
      out.push_back(std::move(*text));
    }
    return out;
  }
}

std::expected<LegacyYamlChannelConfig, ReadError> read_mapping(const YAML::Node& root) {
  using Members =
      boost::describe::describe_members<LegacyYamlChannelConfig, boost::describe::mod_public>;
  LegacyYamlChannelConfig record;
  std::array<bool, boost::mp11::mp_size<Members>::value> seen{};
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    std::optional<ReadError> error;
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      std::size_t this_index = index++;
      if (error || key != member.name) return;
      if (seen[this_index]) {
        error = at(read_errors::duplicate_field(member.name), entry.first);
        return;
      }
      seen[this_index] = true;
      using M = std::remove_cvref_t<decltype(record.*member.pointer)>;
      auto value = read_field<M>(entry.second);
      if (value) {
        record.*member.pointer = std::move(*value);
      } else {
        error = std::move(value.error().in_key(key));
      }
    });
    if (error) return std::unexpected(std::move(*error));
  }
  return record;
}

}  // namespace

std::expected<LegacyYamlChannelConfig, ReadError> read_legacy_yaml_channel(std::string_view text) {
  // The parser descends once per level of nesting: too deep a file is refused first.
  if (auto beyond = document::yaml_nesting_beyond(text)) {
    ReadError error = read_errors::custom("nested deeper than " +
                                          std::to_string(document::kMaxYamlNesting) + " levels");
    error.position = *beyond;
    error.end_position = error.position;
    return std::unexpected(std::move(error));
  }
  // The YAML library reports syntax errors, and anything else it cannot do, by exceptions.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || (root.IsScalar() && root.Scalar().empty())) {
      return LegacyYamlChannelConfig{};
    }
    if (!root.IsMap()) return std::unexpected(wrong_kind(root, kRecordName));
    return read_mapping(root);
  } catch (const YAML::Exception& e) {
    ReadError error = read_errors::custom(e.msg);
    error.position = position_of(e.mark);
    error.end_position = error.position;
    return std::unexpected(std::move(error));
  }
}

VELMIROS_RECORD_CODEC_DEFINITION(LegacyYamlChannelConfig)

}  // namespace velmiros::types
