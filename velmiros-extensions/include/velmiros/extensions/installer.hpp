// The integration installer: checks the fields a user sent for a template, stores every filled
// credential in the vault, works out what is still missing and records the installation. A
// credential that was not stored anywhere never counts as present.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "velmiros/extensions/credentials.hpp"
#include "velmiros/extensions/registry.hpp"

namespace velmiros::extensions {

enum class IntegrationStatus { Ready, Setup, Disabled, Error };
// "ready", "setup", "disabled", "error".
std::string_view integration_status_name(IntegrationStatus status);

struct InstallResult {
  std::string id;
  std::string message;
  IntegrationStatus status = IntegrationStatus::Ready;
};

using FieldValues = std::map<std::string, std::string>;

// The vault name of a value entered for one custom integration's variable.
std::string custom_integration_secret_name(std::string_view id, std::string_view name);

std::expected<InstallResult, ExtensionError> install_integration(IntegrationRegistry& registry,
                                                                 CredentialResolver& credentials,
                                                                 const std::string& id,
                                                                 const FieldValues& env_values,
                                                                 const FieldValues& config_values);

std::expected<InstallResult, ExtensionError> install_custom_integration(
    IntegrationRegistry& registry, CredentialResolver& credentials, IntegrationTemplate tmpl,
    const FieldValues& env_values, const FieldValues& config_values);

// Field name to message; empty when every field is acceptable. Looks only at the values sent.
std::map<std::string, std::string> check_install_fields(const IntegrationTemplate& tmpl,
                                                        const std::string& id,
                                                        const FieldValues& env_values,
                                                        const FieldValues& config_values);

}  // namespace velmiros::extensions
