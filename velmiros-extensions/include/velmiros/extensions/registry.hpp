// The integration registry: every template the system knows (built-in and custom, one map by
// id) and every installed integration (one map by id), with the path of integrations.toml.
// The kernel keeps it behind a reader-writer lock; the file is written only after an install
// or a removal, through a temporary sibling and a rename.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmiros/extensions/extension_error.hpp"
#include "velmiros/extensions/integration_template.hpp"
#include "velmiros/extensions/integrations_file.hpp"
#include "velmiros/types/config/mcp_server.hpp"

namespace velmiros::extensions {

class IntegrationRegistry {
 public:
  // A registry over `home/integrations.toml`, with both maps empty. Reads nothing.
  explicit IntegrationRegistry(const std::filesystem::path& home);

  // Fills the templates from the built-in catalogue; a text that fails to read is logged and
  // skipped. Answers the number of catalogue entries.
  std::size_t load_builtin_integrations();
  // Merges integrations.toml into both maps (adds and replaces, never removes); a missing file
  // is 0. Answers the number of installed records read.
  std::expected<std::size_t, ExtensionError> load_installed_integrations();
  std::expected<void, ExtensionError> save_installed_integrations() const;

  std::expected<void, ExtensionError> add_custom_template(IntegrationTemplate tmpl);
  void drop_template(const std::string& id) { templates_.erase(id); }
  std::expected<void, ExtensionError> insert_installed_integration(InstalledIntegration record);
  std::expected<void, ExtensionError> remove_installed_integration(const std::string& id);

  const IntegrationTemplate* find_template(const std::string& id) const;
  const InstalledIntegration* find_installed(const std::string& id) const;
  bool is_integration_installed(const std::string& id) const { return installed_.contains(id); }
  // Every template sorted by id in ascending byte order.
  std::vector<const IntegrationTemplate*> list_integration_templates() const;
  std::vector<const InstalledIntegration*> list_installed() const;
  const std::filesystem::path& path() const { return path_; }

  // One MCP server entry per enabled installed integration whose template is known, in the
  // installed map's order.
  std::vector<types::McpServerConfigEntry> integration_mcp_server_entries() const;

 private:
  std::filesystem::path path_;
  std::unordered_map<std::string, IntegrationTemplate> templates_;
  std::unordered_map<std::string, InstalledIntegration> installed_;
};

// The server entry of one installed integration, or nothing when its template is unknown.
std::optional<types::McpServerConfigEntry> integration_mcp_server_entry(
    const std::unordered_map<std::string, IntegrationTemplate>& templates,
    const InstalledIntegration& record);

// Refuses a key of the env or config values that is neither a required variable's name nor
// "allowed_paths": TomlParse "Unknown field 'k' for integration 'id'".
std::expected<void, ExtensionError> validate_integration_keys(
    const IntegrationTemplate& tmpl, const std::string& id,
    const std::map<std::string, std::string>& env_values,
    const std::map<std::string, std::string>& config_values);

}  // namespace velmiros::extensions
