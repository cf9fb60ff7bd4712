// The integration registry's loads, save, changes and the server entries of installed
// integrations.
#include "velmiros/extensions/registry.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::extensions {
namespace {

// Keeps two maps by integration id, the known templates and the installed records, and turns their
// combination into MCP server entries. Bundled templates come from texts in the program, custom
// ones and the records from integrations.toml. Inserting or removing a record writes the whole
// file again, while adding a template changes memory only until the next save. A record refers to
// its template by id alone, so both loads are needed before server entries are built.
const base::Logger& logger() {
  static const base::Logger log("velmiros_extensions::registry");
  return log;
}

}  // namespace

// Only sets the path; nothing is read until the load methods are called.
IntegrationRegistry::IntegrationRegistry(const std::filesystem::path& home)
    : path_(home / "integrations.toml") {}

std::size_t IntegrationRegistry::load_builtin_integrations() {
  const auto entries = builtin_integration_texts();
  for (const auto& entry : entries) {
    auto tmpl = parse_integration_template(entry.toml);
    if (!tmpl) {
      logger().warn("Failed to parse bundled integration '" + std::string(entry.id) +
                    "': " + tmpl.error().text);
      // One unreadable text costs only its own integration; the rest still load.
      continue;
    }
    // Stored under the id of the bundled entry, so a second load replaces templates instead of
    // adding duplicates.
    templates_.insert_or_assign(std::string(entry.id), std::move(*tmpl));
  }
  logger().debug("Loaded " + std::to_string(entries.size()) + " bundled integration template(s)");
  return entries.size();
}

std::expected<std::size_t, ExtensionError> IntegrationRegistry::load_installed_integrations() {
  std::error_code ec;
  // No file means nothing has been installed yet, which is a count of zero and not an error.
  if (!std::filesystem::exists(path_, ec)) return 0;
  auto read = base::read_bounded_file(path_, {base::kMaxHomeFileBytes, std::nullopt});
  if (!read) return std::unexpected(ExtensionError::io(read.error().text()));
  const std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(
        ExtensionError::io("read " + path_.string() + ": stream did not contain valid UTF-8"));
  }
  auto file = read_integrations_file(text);
  if (!file) return std::unexpected(std::move(file.error()));
  // Both loops run only after the whole file has been read, so a parse error leaves the maps as
  // they were.
  for (auto& tmpl : file->custom_templates) {
    // A bundled id in the file must not replace the program's own template. Such an entry is
    // skipped with a warning, and the load goes on.
    if (is_builtin_integration_id(tmpl.id)) {
      logger().warn("Skipping custom template '" + tmpl.id + "' in integrations.toml (bundled id)");
      continue;
    }
    std::string id = tmpl.id;
    templates_.insert_or_assign(std::move(id), std::move(tmpl));
  }
  const std::size_t count = file->installed.size();
  for (auto& record : file->installed) {
    std::string id = record.id;
    // Of two records with the same id, the later one in the file wins.
    installed_.insert_or_assign(std::move(id), std::move(record));
  }
  logger().info("Loaded " + std::to_string(count) + " installed integration(s)");
  return count;
}

std::expected<void, ExtensionError> IntegrationRegistry::save_installed_integrations() const {
  IntegrationsFile file;
  for (const auto& [id, tmpl] : templates_) {
    // Bundled templates are left out because load_builtin_integrations() supplies them on each
    // load.
    if (!is_builtin_integration_id(tmpl.id)) file.custom_templates.push_back(tmpl);
  }
  // templates_ is an unordered map, so without the sort the order of templates in the file could
  // change from one save to the next.
  std::ranges::sort(file.custom_templates, {}, &IntegrationTemplate::id);
  for (const auto& [id, record] : installed_) file.installed.push_back(record);
  auto text = write_integrations_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  std::error_code ec;
  if (path_.has_parent_path()) {
    // The home directory may not exist before the first save. An existing directory is no error
    // here.
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(ExtensionError::io(ec.message()));
  }
  auto written = base::write_file_atomic(path_, *text);
  if (!written) return std::unexpected(ExtensionError::io(written.error().text()));
  return {};
}

// Replaces an earlier custom template of the same id and does not save. The template reaches the
// file when a record is inserted.
std::expected<void, ExtensionError> IntegrationRegistry::add_custom_template(
    IntegrationTemplate tmpl) {
  if (is_builtin_integration_id(tmpl.id)) {
    return std::unexpected(ExtensionError::invalid_id("id is reserved for a built-in integration"));
  }
  std::string id = tmpl.id;
  templates_.insert_or_assign(std::move(id), std::move(tmpl));
  return {};
}

// A second record for an id is refused, not merged, so an existing record keeps its configuration.
std::expected<void, ExtensionError> IntegrationRegistry::insert_installed_integration(
    InstalledIntegration record) {
  if (installed_.contains(record.id)) {
    return std::unexpected(ExtensionError::already_installed(record.id));
  }
  std::string id = record.id;
  installed_.emplace(std::move(id), std::move(record));
  return save_installed_integrations();
}

std::expected<void, ExtensionError> IntegrationRegistry::remove_installed_integration(
    const std::string& id) {
  if (installed_.erase(id) == 0) return std::unexpected(ExtensionError::not_installed(id));
  // A custom template goes with its record, while a bundled one stays so that the integration can
  // be installed again. Both erasures come before the save, so the file holds neither.
  if (!is_builtin_integration_id(id)) templates_.erase(id);
  return save_installed_integrations();
}

// Returns null for an unknown id. The pointer leads into templates_: adding other ids leaves it
// valid, replacing this id changes the object behind it, and erasing this id ends it.
const IntegrationTemplate* IntegrationRegistry::find_template(const std::string& id) const {
  auto it = templates_.find(id);
  return it == templates_.end() ? nullptr : &it->second;
}

const InstalledIntegration* IntegrationRegistry::find_installed(const std::string& id) const {
  auto it = installed_.find(id);
  return it == installed_.end() ? nullptr : &it->second;
}

// The pointers are borrowed from templates_ and are sorted by id, since the map itself has no
// fixed order.
std::vector<const IntegrationTemplate*> IntegrationRegistry::list_integration_templates() const {
  std::vector<const IntegrationTemplate*> out;
  for (const auto& [id, tmpl] : templates_) out.push_back(&tmpl);
  std::ranges::sort(out, [](const auto* a, const auto* b) { return a->id < b->id; });
  return out;
}

std::vector<const InstalledIntegration*> IntegrationRegistry::list_installed() const {
  std::vector<const InstalledIntegration*> out;
  for (const auto& [id, record] : installed_) out.push_back(&record);
  return out;
}

// Gives nullopt when the record's template is not known; the caller then leaves that server out.
// The record's enabled flag is not looked at here.
std::optional<types::McpServerConfigEntry> integration_mcp_server_entry(
    const std::unordered_map<std::string, IntegrationTemplate>& templates,
    const InstalledIntegration& record) {
  auto it = templates.find(record.id);
  if (it == templates.end()) return std::nullopt;
  const IntegrationTemplate& tmpl = it->second;
  types::McpServerConfigEntry entry;
  entry.name = record.id;
  entry.transport = tmpl.transport;
  // entry holds its own copy of the transport, so appending arguments does not alter the template.
  // A transport of another kind gives null and takes no paths.
  if (auto* stdio = std::get_if<types::McpTransportEntry::Stdio>(&entry.transport.kind)) {
    if (record.id == "filesystem" && !record.config.empty()) {
      if (auto paths = record.config.find("allowed_paths"); paths != record.config.end()) {
        std::string_view rest = paths->second;
        // Splits at commas and drops empty pieces. "/srv/a, /srv/b," first gives "/srv/a" (comma
        // at 6), then "/srv/b" after trimming (comma at 7), then an empty rest without a comma,
        // which adds nothing and ends the loop.
        while (true) {
          const auto comma = rest.find(',');
          const std::string_view piece = text::trim_white_space(rest.substr(0, comma));
          if (!piece.empty()) stdio->args.emplace_back(piece);
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
        }
      }
    }
  }
  // Every required variable is passed on by name, secret or not; values follow below only for the
  // non-secret ones.
  for (const auto& var : tmpl.required_env) entry.env.push_back(var.name);
  if (!record.config.empty()) {
    for (const auto& var : tmpl.required_env) {
      // A secret is never copied from the record into config_env, even if the record's config has
      // a value under its name.
      if (var.is_secret) continue;
      auto value = record.config.find(var.name);
      if (value != record.config.end() && !text::is_blank(value->second)) {
        entry.config_env.insert_or_assign(var.name, value->second);
      }
    }
  }
  entry.headers = tmpl.mcp_headers;
  // Accepts 1 to 600 seconds. A missing value, 0 and 601 all become 30; they are not moved to the
  // nearest limit.
  entry.timeout_secs =
      tmpl.mcp_timeout_secs && *tmpl.mcp_timeout_secs >= 1 && *tmpl.mcp_timeout_secs <= 600
          ? *tmpl.mcp_timeout_secs
          : 30;
  // 4 MiB, as 4 * 1024 * 1024 = 4194304.
  entry.max_tool_response_bytes = 4194304;
  entry.max_idle_secs = 0;
  entry.max_server_lifetime_secs = 0;
  return entry;
}

std::vector<types::McpServerConfigEntry> IntegrationRegistry::integration_mcp_server_entries()
    const {
  std::vector<types::McpServerConfigEntry> out;
  for (const auto& [id, record] : installed_) {
    if (!record.enabled) continue;
    if (auto entry = integration_mcp_server_entry(templates_, record)) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

// Checks the names of the fields and not their values. Both maps are held against the same
// accepted set, and the first unknown key ends the check.
std::expected<void, ExtensionError> validate_integration_keys(
    const IntegrationTemplate& tmpl, const std::string& id,
    const std::map<std::string, std::string>& env_values,
    const std::map<std::string, std::string>& config_values) {
  auto accepted = [&](const std::string& key) {
    // Accepted for every integration, though only "filesystem" makes use of it.
    if (key == "allowed_paths") return true;
    return std::ranges::any_of(tmpl.required_env,
                               [&](const RequiredEnvVar& var) { return var.name == key; });
  };
  for (const auto* values : {&env_values, &config_values}) {
    for (const auto& [key, value] : *values) {
      if (!accepted(key)) {
        return std::unexpected(
            ExtensionError::toml_parse("Unknown field '" + key + "' for integration '" + id + "'"));
      }
    }
  }
  return {};
}

}  // namespace velmiros::extensions
