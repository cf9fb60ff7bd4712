// integrations.toml: the installed integrations and the templates the user added.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/extensions/integration_template.hpp"

namespace velmiros::extensions {

// An installation time: written as a quoted RFC 3339 text in UTC, read from a quoted RFC 3339
// text with an offset.
struct InstalledAt {
  base::TimePoint time{};
  bool operator==(const InstalledAt&) const = default;
};
template <>
struct Codec<InstalledAt> {
  static std::expected<InstalledAt, ReadError> read(const Value& value,
                                                    const document::ReadOptions& options);
  static Value write(const InstalledAt& at, const document::WriteOptions& options);
};
// "2026-03-02T18:00:00Z", with .250, .123456 or .123456700 only when the fraction is not zero.
std::string format_installed_at(base::TimePoint time);

struct InstalledIntegration {
  std::string id;
  InstalledAt installed_at;
  bool enabled = true;
  std::optional<std::string> oauth_provider;
  std::map<std::string, std::string> config;
  bool operator==(const InstalledIntegration&) const = default;
};
BOOST_DESCRIBE_STRUCT(InstalledIntegration, (), (id, installed_at, enabled, oauth_provider, config))
inline constexpr std::string_view velmiros_record_name(const InstalledIntegration*) {
  return "InstalledIntegration";
}
inline RecordRules velmiros_record_rules(const InstalledIntegration*) {
  return {.required = {"id", "installed_at"}};
}

struct IntegrationsFile {
  std::vector<InstalledIntegration> installed;
  std::vector<IntegrationTemplate> custom_templates;
  bool operator==(const IntegrationsFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(IntegrationsFile, (), (installed, custom_templates))
inline constexpr std::string_view velmiros_record_name(const IntegrationsFile*) {
  return "IntegrationsFile";
}

// The file's text in the system's layout; the error is the TOML writer's.
std::expected<std::string, ExtensionError> write_integrations_file(const IntegrationsFile& file);
// Reads the text; the error is the reader's message.
std::expected<IntegrationsFile, ExtensionError> read_integrations_file(std::string_view text);

}  // namespace velmiros::extensions
