// The credential vault: named secrets kept encrypted in `vault.enc` (AES-256-GCM under a file
// key that Argon2id derives from a 32-byte master key and a fresh salt per save). The master key
// never lives in the vault file: it comes from the machine-bound keyring file or from
// MARLQUIN_VAULT_KEY, and is never built in or logged. Every change rewrites the file whole
// through a temporary sibling, fsync and rename, so a crash leaves the old or the new file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmiros/extensions/extension_error.hpp"

namespace velmiros::extensions {

// A text whose bytes are overwritten with zeros when it is released or replaced.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretText& operator=(SecretText other) noexcept {
    wipe();
    value_.swap(other.value_);
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& view() const { return value_; }
  // A plain copy for a caller that wipes it itself.
  std::string copy() const { return value_; }
  void wipe();

 private:
  std::string value_;
};

// Overwrites the bytes of a plain text with zeros.
void wipe_text(std::string& text);

using MasterKey = std::array<std::uint8_t, 32>;

class CredentialVault {
 public:
  // A locked vault over `path`; `keyring_path` is the machine-bound keyring file. Reads nothing.
  CredentialVault(std::filesystem::path path, std::filesystem::path keyring_path);
  ~CredentialVault();
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;
  CredentialVault(CredentialVault&&) = default;

  // Creates an empty vault at `path`: the master key is MARLQUIN_VAULT_KEY when that is set,
  // else 32 fresh random bytes written masked into the keyring file (mode 0600). Fails when
  // the vault file already exists. The result is unlocked.
  static std::expected<CredentialVault, ExtensionError> create(std::filesystem::path path,
                                                               std::filesystem::path keyring_path);

  std::expected<void, ExtensionError> unlock();
  std::optional<SecretText> get_secret(std::string_view name) const;
  std::expected<void, ExtensionError> set_secret(std::string name, SecretText value);
  // True when the name was present (the file is then rewritten).
  std::expected<bool, ExtensionError> remove_secret(std::string_view name);
  std::size_t entry_count() const { return entries_.size(); }
  bool is_unlocked() const { return unlocked_; }
  const std::filesystem::path& path() const { return path_; }

  std::expected<MasterKey, ExtensionError> resolve_key() const;
  std::expected<void, ExtensionError> save(const MasterKey& key) const;

 private:
  void release();

  std::filesystem::path path_;
  std::filesystem::path keyring_path_;
  std::unordered_map<std::string, SecretText> entries_;
  bool unlocked_ = false;
  std::optional<MasterKey> cached_key_;
};

// The 32-byte master key from its Base64 text (44 characters, canonical, nothing trimmed).
std::expected<MasterKey, ExtensionError> decode_master_key(std::string_view text);
// Argon2id (19,456 KiB, 2 passes, 1 lane) of the master key and the salt.
std::expected<MasterKey, ExtensionError> derive_vault_key(const MasterKey& master,
                                                          std::string_view salt);
// The keyring file's content for a master key text, masked with this machine's pad, and back.
std::string mask_keyring_text(std::string_view key_text);
std::string unmask_keyring_text(std::string_view masked);

}  // namespace velmiros::extensions
