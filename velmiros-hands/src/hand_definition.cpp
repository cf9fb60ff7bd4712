// Reading a hand's HAND.toml into its definition (the records as the document reader sees
// them, the codecs of the category and requirement kind), and the names of its enumerations.
#include "velmiros/hands/hand_definition.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/reading_hooks.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::hands {

// The reader's hooks, then the definition's records as the reader sees them.
VELMIROS_READING_HOOKS();

template <>
struct EnumNames<HandSettingType> {
  static constexpr std::string_view name = "HandSettingType";
  static constexpr std::array<document::EnumEntry<HandSettingType>, 3> entries{{
      {HandSettingType::Select, "select"},
      {HandSettingType::Text, "text"},
      {HandSettingType::Toggle, "toggle"},
  }};
};

template <>
struct Codec<HandCategory> {
  static std::expected<HandCategory, ReadError> read(const Value& v, const document::ReadOptions&);
  static Value write(const HandCategory& c, const document::WriteOptions&);
};

template <>
struct Codec<RequirementType> {
  static std::expected<RequirementType, ReadError> read(const Value& v,
                                                        const document::ReadOptions&);
  static Value write(const RequirementType& t, const document::WriteOptions&);
};

inline document::RecordRules velmiros_record_rules(const HandAgentConfig*) {
  return {.required = {"name", "description", "system_prompt"}};
}
VELMIROS_RECORD(HandAgentConfig, name, description, module, provider, model, api_key_env, base_url,
                max_tokens, temperature, system_prompt, max_iterations, heartbeat_interval_secs)

inline document::RecordRules velmiros_record_rules(const HandSettingOption*) {
  return {.required = {"value", "label"}};
}
VELMIROS_RECORD(HandSettingOption, value, label, provider_env, binary)

inline document::RecordRules velmiros_record_rules(const HandSetting*) {
  return {.required = {"key", "label", "setting_type"}, .keys = {{"default_value", "default"}}};
}
VELMIROS_RECORD(HandSetting, key, label, description, setting_type, default_value, options, env_var)

VELMIROS_RECORD(HandInstallInfo, macos, windows, linux_apt, linux_dnf, linux_pacman, pip,
                signup_url, docs_url, env_example, manual_url, estimated_time, steps)

inline document::RecordRules velmiros_record_rules(const HandRequirement*) {
  return {.required = {"key", "label", "requirement_type", "check_value"}};
}
VELMIROS_RECORD(HandRequirement, key, label, requirement_type, check_value, description, optional,
                install)

inline document::RecordRules velmiros_record_rules(const HandMetric*) {
  return {.required = {"label", "memory_key"}};
}
VELMIROS_RECORD(HandMetric, label, memory_key, format)

inline document::RecordRules velmiros_record_rules(const HandDashboard*) {
  return {.required = {"metrics"}};
}
VELMIROS_RECORD(HandDashboard, metrics)

inline document::RecordRules velmiros_record_rules(const HandDefinition*) {
  return {.required = {"id", "name", "description", "category", "agent"},
          .keys = {{"requires_list", "requires"}}};
}
VELMIROS_RECORD(HandDefinition, id, schema_version, name, description, category, icon, tools,
                skills, mcp_servers, requires_list, settings, agent, dashboard)

struct HandTomlWrapper {
  HandDefinition hand;
};
inline document::RecordRules velmiros_record_rules(const HandTomlWrapper*) {
  return {.required = {"hand"}};
}
VELMIROS_RECORD(HandTomlWrapper, hand)

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_hands::validate");
  return log;
}

constexpr std::array<std::pair<HandCategory, std::string_view>, 8> kCategories{{
    {HandCategory::Content, "content"},
    {HandCategory::Security, "security"},
    {HandCategory::Productivity, "productivity"},
    {HandCategory::Development, "development"},
    {HandCategory::Communication, "communication"},
    {HandCategory::Data, "data"},
    {HandCategory::Finance, "finance"},
    {HandCategory::Other, "other"},
}};

constexpr std::array<std::pair<RequirementType, std::string_view>, 3> kRequirementTypes{{
    {RequirementType::Binary, "binary"},
    {RequirementType::EnvVar, "env_var"},
    {RequirementType::ApiKey, "api_key"},
}};

std::optional<RequirementType> requirement_type_of(std::string_view text) {
  for (const auto& [type, name] : kRequirementTypes) {
    if (name == text) return type;
  }
  return std::nullopt;
}

ReadError at(ReadError e, const Value& v) {
  e.position = v.begin;
  e.end_position = v.end;
  return e;
}

}  // namespace

std::string_view hand_category_name(HandCategory category) {
  for (const auto& [c, name] : kCategories) {
    if (c == category) return name;
  }
  return "other";
}

std::string_view hand_setting_type_name(HandSettingType type) {
  return document::written_name(type);
}

std::string_view requirement_type_name(RequirementType type) {
  switch (type) {
    case RequirementType::Binary:
      return "Binary";
    case RequirementType::EnvVar:
      return "EnvVar";
    case RequirementType::ApiKey:
      return "ApiKey";
  }
  return "Binary";
}

std::expected<HandCategory, ReadError> Codec<HandCategory>::read(const Value& v,
                                                                 const document::ReadOptions&) {
  if (!v.is_string()) return std::unexpected(read_errors::invalid_type(v, "a string"));
  for (const auto& [c, name] : kCategories) {
    if (name == v.as_string()) return c;
  }
  return HandCategory::Other;
}

Value Codec<HandCategory>::write(const HandCategory& c, const document::WriteOptions&) {
  return Value(std::string(hand_category_name(c)));
}

std::expected<RequirementType, ReadError> Codec<RequirementType>::read(
    const Value& v, const document::ReadOptions&) {
  static const std::vector<std::string_view> kNames{"binary", "env_var", "api_key"};
  if (v.is_string()) {
    if (auto type = requirement_type_of(v.as_string())) return *type;
    return std::unexpected(at(read_errors::unknown_variant(v.as_string(), kNames), v));
  }
  if (v.is_table()) {
    const Table& table = v.as_table();
    if (table.empty()) {
      return std::unexpected(
          at(read_errors::custom("wanted exactly 1 element, found 0 elements"), v));
    }
    if (table.size() > 1) {
      return std::unexpected(
          at(read_errors::custom("wanted exactly 1 element, more than 1 element"), v));
    }
    const auto& [key, body] = table.front();
    auto type = requirement_type_of(key);
    if (!type) return std::unexpected(at(read_errors::unknown_variant(key, kNames), v));
    const bool empty = (body.is_table() && body.as_table().empty()) ||
                       (body.is_array() && body.as_array().empty());
    if (!empty) return std::unexpected(at(read_errors::invalid_type(body, "unit variant"), body));
    return *type;
  }
  return std::unexpected(at(read_errors::custom("wanted string or table"), v));
}

Value Codec<RequirementType>::write(const RequirementType& t, const document::WriteOptions&) {
  for (const auto& [type, name] : kRequirementTypes) {
    if (type == t) return Value(std::string(name));
  }
  return Value(std::string("binary"));
}

std::string HandError::text() const {
  switch (kind) {
    case HandErrorKind::NotFound:
      return "Hand not found: " + detail;
    case HandErrorKind::AlreadyActive:
      return "Hand already active: " + detail;
    case HandErrorKind::InstanceNotFound:
      return "Hand instance not found: " + detail;
    case HandErrorKind::ActivationFailed:
      return "Activation failed: " + detail;
    case HandErrorKind::TomlParse:
      return "TOML parse error: " + detail;
    case HandErrorKind::Io:
      return "IO error: " + detail;
    case HandErrorKind::Config:
      return "Config error: " + detail;
    case HandErrorKind::SchemaVersionMismatch:
      return "Schema version mismatch: expected " + detail + ", found " + found;
  }
  return detail;
}

std::expected<HandDefinition, HandError> parse_hand_definition(std::string_view toml_text,
                                                               std::string_view skill_text) {
  auto source = std::make_shared<const std::string>(toml_text);
  auto document = document::parse_toml(*source);
  if (!document) {
    ReadError e = document.error();
    if (!e.source) e.source = source;
    return std::unexpected(HandError{HandErrorKind::TomlParse, e.toml_text(), {}});
  }
  std::optional<HandDefinition> definition;
  if (auto flat =
          document::read_value<HandDefinition>(*document, document::kStringsOnlyConfigReading)) {
    definition = std::move(*flat);
  } else {
    auto wrapped =
        document::read_value<HandTomlWrapper>(*document, document::kStringsOnlyConfigReading);
    if (!wrapped) {
      ReadError e = wrapped.error();
      e.source = source;
      return std::unexpected(HandError{HandErrorKind::TomlParse, e.toml_text(), {}});
    }
    definition = std::move(wrapped->hand);
  }
  validate_hand_toml(*definition);
  if (!skill_text.empty()) definition->skill_content = std::string(skill_text);
  return std::move(*definition);
}

void validate_hand_toml(const HandDefinition& definition) {
  if (!definition.schema_version) {
    logger().warn(
        "HAND.toml missing schema_version; assuming legacy format. Regenerate with `vesk emit "
        "--target velmiros` to add schema_version.",
        {{"hand_id", definition.id}});
    return;
  }
  if (*definition.schema_version == kHandSchemaVersion) return;
  logger().warn(
      "HAND.toml schema_version mismatch. Hand may be incompatible. Regenerate with `vesk emit "
      "--target velmiros`.",
      {{"hand_id", definition.id},
       {"found", *definition.schema_version},
       {"expected", std::string(kHandSchemaVersion)}});
}

nlohmann::json install_info_json(const HandInstallInfo& info) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {{"docs_url", text(info.docs_url)},
          {"env_example", text(info.env_example)},
          {"estimated_time", text(info.estimated_time)},
          {"linux_apt", text(info.linux_apt)},
          {"linux_dnf", text(info.linux_dnf)},
          {"linux_pacman", text(info.linux_pacman)},
          {"macos", text(info.macos)},
          {"manual_url", text(info.manual_url)},
          {"pip", text(info.pip)},
          {"signup_url", text(info.signup_url)},
          {"steps", info.steps},
          {"windows", text(info.windows)}};
}

}  // namespace velmiros::hands
