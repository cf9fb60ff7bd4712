// Integration templates: one MCP server a user can add, how it is started or reached, the
// variables it needs, an optional OAuth flow, its health-check policy and what the dashboard
// shows. Read from TOML (the built-in texts and `custom_templates` of integrations.toml) and
// written back only into integrations.toml.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/extensions/extension_error.hpp"
#include "velmiros/extensions/reading.hpp"
#include "velmiros/types/config/mcp_transport.hpp"

namespace velmiros::extensions {

enum class IntegrationCategory { DevTools, Productivity, Communication, Data, Cloud, Ai };
template <>
struct EnumNames<IntegrationCategory> {
  static constexpr std::string_view name = "IntegrationCategory";
  static constexpr std::array<EnumEntry<IntegrationCategory>, 6> entries{
      {{IntegrationCategory::DevTools, "devtools"},
       {IntegrationCategory::Productivity, "productivity"},
       {IntegrationCategory::Communication, "communication"},
       {IntegrationCategory::Data, "data"},
       {IntegrationCategory::Cloud, "cloud"},
       {IntegrationCategory::Ai, "ai"}}};
};

// The transport of a template has the shape of a configured server's (type, command and args,
// or url); its reading errors name it as a template's.
struct McpTransportTemplate : types::McpTransportEntry {};
template <>
struct Codec<McpTransportTemplate> {
  static std::expected<McpTransportTemplate, ReadError> read(const Value& value,
                                                             const document::ReadOptions& options);
  static Value write(const McpTransportTemplate& transport, const document::WriteOptions& options);
};

struct RequiredEnvVar {
  std::string name;
  std::string label;
  std::string help;
  // A variable that does not say otherwise is a credential.
  bool is_secret = true;
  std::optional<std::string> get_url;
  bool operator==(const RequiredEnvVar&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequiredEnvVar, (), (name, label, help, is_secret, get_url))
inline constexpr std::string_view velmiros_record_name(const RequiredEnvVar*) {
  return "RequiredEnvVar";
}
inline RecordRules velmiros_record_rules(const RequiredEnvVar*) {
  return {.required = {"name", "label", "help"}};
}

struct OAuthTemplate {
  std::string provider;
  std::vector<std::string> scopes;
  std::string auth_url;
  std::string token_url;
  bool operator==(const OAuthTemplate&) const = default;
};
BOOST_DESCRIBE_STRUCT(OAuthTemplate, (), (provider, scopes, auth_url, token_url))
inline constexpr std::string_view velmiros_record_name(const OAuthTemplate*) {
  return "OAuthTemplate";
}
inline RecordRules velmiros_record_rules(const OAuthTemplate*) {
  return {.required = {"provider", "scopes", "auth_url", "token_url"}};
}

struct HealthCheckConfig {
  std::uint64_t interval_secs = 60;
  std::uint32_t unhealthy_threshold = 3;
  bool operator==(const HealthCheckConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(HealthCheckConfig, (), (interval_secs, unhealthy_threshold))
inline constexpr std::string_view velmiros_record_name(const HealthCheckConfig*) {
  return "HealthCheckConfig";
}

struct IntegrationTemplate {
  std::string id;
  std::string name;
  std::string description;
  IntegrationCategory category = IntegrationCategory::DevTools;
  std::string icon;
  McpTransportTemplate transport;
  std::vector<RequiredEnvVar> required_env;
  std::optional<OAuthTemplate> oauth;
  std::vector<std::string> tags;
  std::string setup_instructions;
  HealthCheckConfig health_check;
  std::vector<std::string> mcp_headers;
  std::optional<std::uint64_t> mcp_timeout_secs;
  bool operator==(const IntegrationTemplate&) const = default;
};
BOOST_DESCRIBE_STRUCT(IntegrationTemplate, (),
                      (id, name, description, category, icon, transport, required_env, oauth, tags,
                       setup_instructions, health_check, mcp_headers, mcp_timeout_secs))
inline constexpr std::string_view velmiros_record_name(const IntegrationTemplate*) {
  return "IntegrationTemplate";
}
inline RecordRules velmiros_record_rules(const IntegrationTemplate*) {
  return {.required = {"id", "name", "description", "category", "transport"}};
}

// A reading error as one line: the message, then " in `a.b`" when it has a key path.
std::string read_error_text(const ReadError& error);
// Reads one template from a whole TOML document; the error is the reader's text.
std::expected<IntegrationTemplate, ExtensionError> parse_integration_template(
    std::string_view toml);
std::expected<IntegrationTemplate, ReadError> read_integration_template(const Value& value);
// The template as a document table, its fields in declaration order, absent options left out.
Value write_integration_template(const IntegrationTemplate& tmpl);

// The label of a missing variable as the installer names it: "Allowed directories
// (allowed_paths)", or the variable's label and its name in parentheses; nothing when the
// template has no variable of that name.
std::optional<std::string> missing_credential_label(const std::vector<RequiredEnvVar>& required,
                                                    std::string_view name);

}  // namespace velmiros::extensions
