// The credential resolver: a credential is known by the name of the environment variable that
// would carry it, and is looked up in the vault, then in the `.env` file of the home directory
// (read once), then in the process environment. Values handed out are wiped texts; logs name
// the credential, never its value. The owner keeps the resolver behind one mutex.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/extensions/extension_error.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::extensions {

// The pairs of a `.env` text: trimmed names and values, one pair of matching quotes around a
// value removed, comments and lines without "=" skipped, a leading "export " dropped from the
// name, a later name replacing an earlier one.
std::map<std::string, std::string, std::less<>> parse_dotenv(std::string_view text);

// Where a new vault goes when a credential is stored and none exists yet.
struct VaultLocation {
  std::filesystem::path vault_path;
  std::filesystem::path keyring_path;
};

class CredentialResolver {
 public:
  // `dotenv_path`: a missing or unreadable file gives no pairs. `create_at`: when given,
  // storing a credential without a vault creates one there; without it such a store fails with
  // "No vault configured".
  CredentialResolver(std::optional<CredentialVault> vault,
                     std::optional<std::filesystem::path> dotenv_path,
                     std::optional<VaultLocation> create_at = std::nullopt);

  std::optional<SecretText> lookup_credential(std::string_view name) const;
  bool has_credential(std::string_view name) const;
  // "vault", "dotenv" or "process_env": the first source holding a value that is not blank.
  std::optional<std::string> credential_source_label(std::string_view name) const;
  std::expected<void, ExtensionError> store_in_vault(std::string_view name, SecretText value);
  // Removes the name from the vault (true when it was there); no vault: "No vault configured".
  std::expected<bool, ExtensionError> remove_from_vault(std::string_view name);
  // Forgets a value that came from `.env` (the file itself is not changed).
  void forget_dotenv(std::string_view name) { dotenv_.erase(std::string(name)); }

  std::optional<CredentialVault>& vault() { return vault_; }
  const std::optional<CredentialVault>& vault() const { return vault_; }

 private:
  std::optional<CredentialVault> vault_;
  std::map<std::string, std::string, std::less<>> dotenv_;
  std::optional<VaultLocation> create_at_;
};

}  // namespace velmiros::extensions
