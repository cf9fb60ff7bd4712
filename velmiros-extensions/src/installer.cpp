// Installing an integration from a template and the values a user entered.
#include "velmiros/extensions/installer.hpp"

#include <chrono>

#include "velmiros/base/log/log.hpp"
#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::extensions {
namespace {

// Installs an integration in stages: the entered keys are checked against the template, non-blank
// env values go to the vault, and a record goes into the registry, which writes it to disk.
// Missing credentials do not stop an install; they turn its status from ready to setup. A custom
// integration first has its template registered and then takes the same path, with the template
// dropped again if that path fails. The field check for a form runs separately, changes nothing
// and reports its errors by field name.
const base::Logger& logger() {
  static const base::Logger log("velmiros_extensions::installer");
  return log;
}

// An absent key and a blank value count the same: not filled.
bool filled(const FieldValues& values, const std::string& key) {
  auto it = values.find(key);
  return it != values.end() && !text::is_blank(it->second);
}

}  // namespace

// The id keeps equal variable names of two servers apart: id "notes" and name "API_KEY" give
// "mcp:notes:API_KEY".
std::string custom_integration_secret_name(std::string_view id, std::string_view name) {
  return "mcp:" + std::string(id) + ":" + std::string(name);
}

std::string_view integration_status_name(IntegrationStatus status) {
  switch (status) {
    case IntegrationStatus::Ready:
      return "ready";
    case IntegrationStatus::Setup:
      return "setup";
    case IntegrationStatus::Disabled:
      return "disabled";
    case IntegrationStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enum, which is reported as an error.
  return "error";
}

std::expected<InstallResult, ExtensionError> install_integration(IntegrationRegistry& registry,
                                                                 CredentialResolver& credentials,
                                                                 const std::string& id,
                                                                 const FieldValues& env_values,
                                                                 const FieldValues& config_values) {
  const IntegrationTemplate* found = registry.find_template(id);
  if (!found) return std::unexpected(ExtensionError::not_found(id));
  // A copy, so the rest of the install does not depend on a pointer into the registry while the
  // registry is being changed.
  const IntegrationTemplate tmpl = *found;
  if (registry.is_integration_installed(id)) {
    return std::unexpected(ExtensionError::already_installed(id));
  }
  if (auto keys = validate_integration_keys(tmpl, id, env_values, config_values); !keys) {
    return std::unexpected(keys.error());
  }
  // A credential counts as given only once it is stored: a value the vault refused is reported
  // as missing, so an install is never called ready without it.
  std::map<std::string, bool> stored;
  for (const auto& [name, value] : env_values) {
    // A blank field is not sent to the vault, so leaving it empty cannot replace a stored
    // credential. Its name then gets no entry in stored.
    if (text::is_blank(value)) continue;
    auto result = credentials.store_in_vault(name, SecretText(value));
    if (!result) {
      logger().warn("Could not store " + name + " in vault: " + result.error().display());
      stored[name] = false;
    } else {
      stored[name] = true;
    }
  }
  std::vector<std::string> missing;
  for (const auto& var : tmpl.required_env) {
    // This one secret is optional: without it the integration can still be ready.
    // check_install_fields makes the same exception, and the two must agree.
    if (id == "google-workspace-mcp" && var.name == "GOOGLE_OAUTH_CLIENT_SECRET") continue;
    // Asked after the storing loop and before the entered values, so a credential that is already
    // available need not be entered again.
    if (credentials.has_credential(var.name)) continue;
    if (var.is_secret) {
      // A filled value has its entry from the loop above, so the lookup by [] reads a real result
      // here and not a default false.
      if (filled(env_values, var.name) && stored[var.name]) continue;
    } else if (filled(config_values, var.name)) {
      continue;
    }
    missing.push_back(var.name);
  }
  // The paths are not an entry of required_env that this loop relies on, so they are checked by
  // name; the server entry later turns them into arguments.
  if (id == "filesystem" && !filled(config_values, "allowed_paths")) {
    missing.emplace_back("allowed_paths");
  }
  const IntegrationStatus status =
      missing.empty() ? IntegrationStatus::Ready : IntegrationStatus::Setup;
  InstalledIntegration record;
  record.id = id;
  record.installed_at = InstalledAt{std::chrono::system_clock::now()};
  record.enabled = true;
  if (tmpl.oauth) record.oauth_provider = tmpl.oauth->provider;
  record.config = config_values;
  if (auto inserted = registry.insert_installed_integration(std::move(record)); !inserted) {
    return std::unexpected(inserted.error());
  }
  std::string message;
  if (status == IntegrationStatus::Ready) {
    message = tmpl.name + " added. MCP tools will be available as mcp_" + id + "_*.";
  } else {
    message = tmpl.name + " installed but needs credentials: ";
    bool first = true;
    for (const auto& name : missing) {
      auto label = missing_credential_label(tmpl.required_env, name);
      // Only names with a label are listed, and first is cleared only for those, so a skipped name
      // leaves no stray comma.
      if (!label) continue;
      if (!first) message += ", ";
      first = false;
      message += *label;
    }
  }
  logger().info(message);
  return InstallResult{id, std::move(message), status};
}

std::expected<InstallResult, ExtensionError> install_custom_integration(
    IntegrationRegistry& registry, CredentialResolver& credentials, IntegrationTemplate tmpl,
    const FieldValues& env_values, const FieldValues& config_values) {
  if (is_builtin_integration_id(tmpl.id)) {
    return std::unexpected(ExtensionError::invalid_id("id is reserved for a built-in integration"));
  }
  // Must come before the template is added: adding replaces a template of the same id, and the
  // rollback below would then remove the one that the installed integration uses.
  if (registry.is_integration_installed(tmpl.id)) {
    return std::unexpected(ExtensionError::already_installed(tmpl.id));
  }
  // Taken before tmpl is moved into the registry, as the install and the rollback still need it.
  const std::string id = tmpl.id;
  if (auto added = registry.add_custom_template(std::move(tmpl)); !added) {
    return std::unexpected(added.error());
  }
  auto result = install_integration(registry, credentials, id, env_values, config_values);
  if (!result) {
    registry.drop_template(id);
    return std::unexpected(result.error());
  }
  // A copy kept for this server alone: a custom server receives a variable that the daemon
  // itself uses (a provider key) only from what was entered for it.
  for (const auto& [name, value] : env_values) {
    if (text::is_blank(value)) continue;
    if (!credentials.store_in_vault(custom_integration_secret_name(id, name), SecretText(value)))
      logger().warn("Could not store an integration secret in the vault", {{"variable", name}});
  }
  return result;
}

// Returns an empty map when the form can be submitted. An unknown key ends the check at once under
// "_general", since it belongs to no field of the template.
std::map<std::string, std::string> check_install_fields(const IntegrationTemplate& tmpl,
                                                        const std::string& id,
                                                        const FieldValues& env_values,
                                                        const FieldValues& config_values) {
  std::map<std::string, std::string> errors;
  if (auto keys = validate_integration_keys(tmpl, id, env_values, config_values); !keys) {
    errors["_general"] = keys.error().display();
    return errors;
  }
  for (const auto& var : tmpl.required_env) {
    bool ok = false;
    if (var.is_secret) {
      // Only the entered values count here. The credential store is not asked, so a secret that is
      // already stored is still reported as required when its field is blank.
      ok = filled(env_values, var.name) ||
           (id == "google-workspace-mcp" && var.name == "GOOGLE_OAUTH_CLIENT_SECRET");
    } else {
      ok = filled(config_values, var.name) || filled(env_values, var.name);
    }
    if (!ok) errors[var.name] = var.label + " is required";
  }
  if (id == "filesystem" && !filled(config_values, "allowed_paths")) {
    errors["allowed_paths"] = "Enter at least one absolute directory path (comma-separated).";
  }
  return errors;
}

}  // namespace velmiros::extensions
