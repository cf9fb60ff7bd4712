// A hand: a packaged autonomous agent described by its `HAND.toml` (flat, or wrapped under a
// `hand` table) with an optional skill document. The records of the file, the error of the
// hands subsystem, the reading of a definition and its schema-version check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::hands {

enum class HandCategory {
  Content,
  Security,
  Productivity,
  Development,
  Communication,
  Data,
  Finance,
  Other,
};
std::string_view hand_category_name(HandCategory category);

struct HandAgentConfig {
  std::string name;
  std::string description;
  std::string module = "builtin:chat";
  std::string provider = "anthropic";
  std::string model = "claude-sonnet-4-20250514";
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7F;
  std::string system_prompt;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint64_t> heartbeat_interval_secs;
};

enum class HandSettingType { Select, Text, Toggle };
std::string_view hand_setting_type_name(HandSettingType type);

struct HandSettingOption {
  std::string value;
  std::string label;
  std::optional<std::string> provider_env;
  std::optional<std::string> binary;
};

struct HandSetting {
  std::string key;
  std::string label;
  std::string description;
  HandSettingType setting_type = HandSettingType::Text;
  std::string default_value;  // `default` in the file
  std::vector<HandSettingOption> options;
  std::optional<std::string> env_var;
};

enum class RequirementType { Binary, EnvVar, ApiKey };
// "Binary", "EnvVar", "ApiKey": the names outside HAND.toml.
std::string_view requirement_type_name(RequirementType type);

struct HandInstallInfo {
  std::optional<std::string> macos;
  std::optional<std::string> windows;
  std::optional<std::string> linux_apt;
  std::optional<std::string> linux_dnf;
  std::optional<std::string> linux_pacman;
  std::optional<std::string> pip;
  std::optional<std::string> signup_url;
  std::optional<std::string> docs_url;
  std::optional<std::string> env_example;
  std::optional<std::string> manual_url;
  std::optional<std::string> estimated_time;
  std::vector<std::string> steps;
};

struct HandRequirement {
  std::string key;
  std::string label;
  RequirementType requirement_type = RequirementType::Binary;
  std::string check_value;
  std::optional<std::string> description;
  bool optional = false;
  std::optional<HandInstallInfo> install;
};

struct HandMetric {
  std::string label;
  std::string memory_key;
  std::string format = "number";
};

struct HandDashboard {
  std::vector<HandMetric> metrics;
};

struct HandDefinition {
  std::string id;
  std::optional<std::string> schema_version;
  std::string name;
  std::string description;
  HandCategory category = HandCategory::Other;
  std::string icon;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  std::vector<HandRequirement> requires_list;  // `requires` in the file
  std::vector<HandSetting> settings;
  HandAgentConfig agent;
  HandDashboard dashboard;
  std::optional<std::string> skill_content;  // set from the skill document, never the TOML
};

enum class HandErrorKind {
  NotFound,
  AlreadyActive,
  InstanceNotFound,
  ActivationFailed,
  TomlParse,
  Io,
  Config,
  SchemaVersionMismatch,
};

struct HandError {
  HandErrorKind kind = HandErrorKind::Config;
  std::string detail;
  std::string found;  // SchemaVersionMismatch only; `detail` holds the expected text

  // The fixed prefix of the kind followed by what it carries.
  std::string text() const;
};

inline constexpr std::string_view kHandSchemaVersion = "1";

std::expected<HandDefinition, HandError> parse_hand_definition(std::string_view toml_text,
                                                               std::string_view skill_text);
// Logs a missing or mismatched `schema_version`; never rejects.
void validate_hand_toml(const HandDefinition& definition);

// The install hints as JSON: all twelve keys, absent hints as null, keys sorted.
nlohmann::json install_info_json(const HandInstallInfo& info);

}  // namespace velmiros::hands
