// The one error type of the extensions component: twelve kinds with fixed display texts.
#pragma once

#include <string>

namespace velmiros::extensions {

struct ExtensionError {
  enum class Kind {
    NotFound,
    InvalidId,
    AlreadyInstalled,
    NotInstalled,
    CredentialNotFound,
    Vault,
    VaultLocked,
    OAuth,
    TomlParse,
    Io,
    Http,
    HealthCheck,
  };
  Kind kind = Kind::Vault;
  // The payload: an id, a message, or the operating system's message of an I/O error. Empty
  // for VaultLocked.
  std::string text;

  static ExtensionError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static ExtensionError invalid_id(std::string text) { return {Kind::InvalidId, std::move(text)}; }
  static ExtensionError already_installed(std::string id) {
    return {Kind::AlreadyInstalled, std::move(id)};
  }
  static ExtensionError not_installed(std::string id) {
    return {Kind::NotInstalled, std::move(id)};
  }
  static ExtensionError vault(std::string text) { return {Kind::Vault, std::move(text)}; }
  static ExtensionError vault_locked() { return {Kind::VaultLocked, {}}; }
  static ExtensionError toml_parse(std::string text) { return {Kind::TomlParse, std::move(text)}; }
  static ExtensionError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "Integration not found: github", "Vault error: No vault configured", ...
  std::string display() const;
};

}  // namespace velmiros::extensions
