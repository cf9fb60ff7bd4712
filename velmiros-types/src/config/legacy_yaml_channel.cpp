// Reading of the legacy YAML records: a channel file, `config.yaml` and an `agent.yaml`.
//
// YAML scalars carry no kind of their own; a plain (unquoted) scalar is resolved by the core
// schema (null, boolean, integer, float, else string) only where the kind matters: for the
// port, and to name what was found in an error.
#include "velmiros/types/config/legacy_yaml_channel.hpp"
#include "velmiros/types/config/legacy_yaml_records.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/document/yaml_nesting.hpp"
#include "velmiros/document/yaml_scalar.hpp"

namespace velmiros::types {
namespace {

constexpr std::string_view kChannelRecordName = "struct LegacyYamlChannelConfig";
constexpr std::string_view kConfigRecordName = "struct LegacyYamlConfig";
constexpr std::string_view kAgentRecordName = "struct LegacyYamlAgent";
constexpr std::string_view kMemoryRecordName = "struct LegacyYamlMemoryConfig";
constexpr std::string_view kSeveralDocuments = "the text holds more than one YAML document";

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

// A node as the document value it stands for, as far as an error needs to name it.
Value resolved(const YAML::Node& node) {
  if (node.IsNull()) return Value();
  if (node.IsSequence()) return Value(Array{});
  if (node.IsMap()) return Value(Table{});
  const std::string& text = node.Scalar();
  if (!is_plain(node)) return Value(text);
  return document::yaml_plain_scalar_value(text);
}

ReadError wrong_kind(const YAML::Node& node, std::string_view expected) {
  return at(read_errors::invalid_type(resolved(node), expected), node);
}

// The text being read; a null node keeps no text of its own, so a written null (`~`, `null`)
// is told from an empty value by the text at the node's place.
thread_local std::string_view tl_source;

struct SourceScope {
  explicit SourceScope(std::string_view text) : previous(std::exchange(tl_source, text)) {}
  ~SourceScope() { tl_source = previous; }
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;
  std::string_view previous;
};

// The word of a null written in the text (`~`, `null`, `Null`, `NULL`), or nothing for an
// empty value.
std::optional<std::string> written_null(const YAML::Node& node) {
  if (!node.IsNull() || node.Mark().is_null() || node.Mark().pos < 0) return std::nullopt;
  const auto pos = static_cast<std::size_t>(node.Mark().pos);
  if (pos >= tl_source.size()) return std::nullopt;
  const std::string_view rest = tl_source.substr(pos);
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(word)) continue;
    const std::string_view after = rest.substr(word.size());
    if (after.empty() || after.find_first_of(" \t\r\n#,]}") == 0) return std::string(word);
  }
  return std::nullopt;
}

std::expected<std::string, ReadError> scalar_text(const YAML::Node& node) {
  if (node.IsNull()) return written_null(node).value_or("");
  if (!node.IsScalar()) return std::unexpected(wrong_kind(node, "a string"));
  return node.Scalar();
}

template <typename Record>
std::expected<Record, ReadError> read_mapping(const YAML::Node& root, Record record = {});

// An unsigned integer of `width` bits: a plain integer of the core schema within range.
template <typename U>
std::expected<std::optional<U>, ReadError> read_unsigned(const YAML::Node& node,
                                                         std::string_view width) {
  if (node.IsNull()) return std::optional<U>();
  Value value = resolved(node);
  // A negative number is of the wrong kind for an unsigned field; only one above the width's
  // maximum is a wrong value.
  if (value.kind() != Value::Kind::Integer || value.as_integer() < 0) {
    return std::unexpected(wrong_kind(node, width));
  }
  if (static_cast<std::uint64_t>(value.as_integer()) > std::numeric_limits<U>::max()) {
    return std::unexpected(at(read_errors::invalid_value(value, width), node));
  }
  return std::optional<U>(static_cast<U>(value.as_integer()));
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
    return read_unsigned<std::uint16_t>(node, "u16");
  } else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) {
    return read_unsigned<std::uint32_t>(node, "u32");
  } else if constexpr (std::is_same_v<M, std::optional<float>>) {
    if (node.IsNull()) return M();
    Value value = resolved(node);
    if (value.kind() == Value::Kind::Integer) return M(static_cast<float>(value.as_integer()));
    if (value.kind() != Value::Kind::Float) return std::unexpected(wrong_kind(node, "f32"));
    // A finite number beyond the single-precision range would silently become infinite.
    const double number = value.as_float();
    if (std::isfinite(number) &&
        std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
      return std::unexpected(at(read_errors::invalid_value(value, "f32"), node));
    }
    return M(static_cast<float>(number));
  } else if constexpr (std::is_same_v<M, std::optional<LegacyYamlMemoryConfig>>) {
    // A null memory block is no block; an empty value is a block without keys.
    if (node.IsNull()) return M();
    if (node.IsScalar() && node.Scalar().empty() && is_plain(node))
      return M(LegacyYamlMemoryConfig{});
    if (!node.IsMap()) return std::unexpected(wrong_kind(node, kMemoryRecordName));
    auto memory = read_mapping<LegacyYamlMemoryConfig>(node);
    if (!memory) return std::unexpected(std::move(memory.error()));
    return M(std::move(*memory));
  } else {
    static_assert(std::is_same_v<M, std::vector<std::string>>);
    // A key followed by nothing is the empty list; a written null is no list.
    if (node.IsNull() && !written_null(node)) return M();
    if (node.IsScalar() && node.Scalar().empty() && is_plain(node)) return M();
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

// The keys of a mapping filled into `record`, which holds the defaults of the absent keys.
template <typename Record>
std::expected<Record, ReadError> read_mapping(const YAML::Node& root, Record record) {
  using Members = boost::describe::describe_members<Record, boost::describe::mod_public>;
  std::array<bool, boost::mp11::mp_size<Members>::value> seen{};
  Record* target = &record;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar())
      return std::unexpected(wrong_kind(entry.first, "field identifier"));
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
      using M = std::remove_cvref_t<decltype(target->*member.pointer)>;
      auto value = read_field<M>(entry.second);
      if (value) {
        target->*member.pointer = std::move(*value);
      } else {
        error = std::move(value.error().in_key(key));
      }
    });
    if (error) return std::unexpected(std::move(*error));
  }
  return record;
}

// A document marker alone on its line, a comment after it allowed.
bool is_document_marker(std::string_view line) {
  if (!line.starts_with("---")) return false;
  const std::string_view rest = line.substr(3);
  const auto first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) return true;
  return first > 0 && rest[first] == '#';
}

// Whether the text holds more than blank lines, comments and document markers; one that holds
// nothing else is an empty document, while a top level `~` is a null that no record accepts.
bool has_content(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('#') || line == "..." || is_document_marker(line)) continue;
    return true;
  }
  return false;
}

template <typename Record>
std::expected<Record, ReadError> read_document(std::string_view text, std::string_view record_name,
                                               Record defaults) {
  // The parser descends once per level of nesting: too deep a file is refused first.
  if (auto beyond = document::yaml_nesting_beyond(text)) {
    ReadError error = read_errors::custom("nested deeper than " +
                                          std::to_string(document::kMaxYamlNesting) + " levels");
    error.position = *beyond;
    error.end_position = error.position;
    return std::unexpected(std::move(error));
  }
  // The YAML library reports syntax errors, and anything else it cannot do, by exceptions.
  // Aliases stay references to their anchored node: a record reads scalars and lists of
  // scalars only and skips every other value unread, so no alias is ever expanded.
  try {
    const SourceScope source(text);
    // One file holds one document: a second one is refused, not dropped unread.
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return std::unexpected(at(read_errors::custom(std::string(kSeveralDocuments)), documents[1]));
    }
    YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
    // An empty plain value is an empty document; a quoted or block scalar, even an empty one,
    // is a text that no record accepts.
    if (!has_content(text) || (root.IsScalar() && root.Scalar().empty() && is_plain(root))) {
      return defaults;
    }
    if (!root.IsMap()) return std::unexpected(wrong_kind(root, record_name));
    return read_mapping<Record>(root, std::move(defaults));
  } catch (const YAML::Exception& e) {
    ReadError error = read_errors::custom(e.msg);
    error.position = position_of(e.mark);
    error.end_position = error.position;
    return std::unexpected(std::move(error));
  }
}

}  // namespace

std::expected<LegacyYamlChannelConfig, ReadError> read_legacy_yaml_channel_config(
    std::string_view text) {
  return read_document<LegacyYamlChannelConfig>(text, kChannelRecordName, {});
}

LegacyYamlConfig default_legacy_yaml_config() {
  return {};
}

std::expected<LegacyYamlConfig, ReadError> read_legacy_yaml_config(std::string_view text) {
  return read_document<LegacyYamlConfig>(text, kConfigRecordName, default_legacy_yaml_config());
}

std::expected<LegacyYamlAgent, ReadError> read_legacy_yaml_agent(std::string_view text) {
  return read_document<LegacyYamlAgent>(text, kAgentRecordName, {});
}

VELMIROS_RECORD_CODEC_DEFINITION(LegacyYamlChannelConfig)

}  // namespace velmiros::types
