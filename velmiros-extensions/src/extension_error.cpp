// Display texts of the extension errors.
#include "velmiros/extensions/extension_error.hpp"

namespace velmiros::extensions {

// Builds the line that reports an error: a fixed prefix chosen by kind, followed by text, so
// NotFound with text "abc" gives "Integration not found: abc". VaultLocked is the exception, with
// a complete message of its own that leaves text out. A kind value outside the listed cases falls
// through to the bare text.
std::string ExtensionError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "Integration not found: " + text;
    case Kind::InvalidId:
      return "Invalid integration id: " + text;
    case Kind::AlreadyInstalled:
      return "Integration already installed: " + text;
    case Kind::NotInstalled:
      return "Integration not installed: " + text;
    case Kind::CredentialNotFound:
      return "Credential not found: " + text;
    case Kind::Vault:
      return "Vault error: " + text;
    case Kind::VaultLocked:
      return "Vault locked \u2014 unlock with vault key or MARLQUIN_VAULT_KEY env var";
    case Kind::OAuth:
      return "OAuth error: " + text;
    case Kind::TomlParse:
      return "TOML parse error: " + text;
    case Kind::Io:
      return "IO error: " + text;
    case Kind::Http:
      return "HTTP error: " + text;
    case Kind::HealthCheck:
      return "Health check failed: " + text;
  }
  return text;
}

}  // namespace velmiros::extensions
