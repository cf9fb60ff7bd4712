// Credential resolution over the vault, the `.env` pairs and the process environment.
#include "velmiros/extensions/credentials.hpp"

#include <fstream>
#include <sstream>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::extensions {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_extensions::credentials");
  return log;
}

std::optional<std::string> process_value(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value) return std::nullopt;
  if (!text::is_valid_utf8(*value)) {
    wipe_text(*value);
    return std::nullopt;
  }
  return value;
}

bool not_blank(const std::string& value) {
  return !text::is_blank(value);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_dotenv(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // No shell syntax: a leading `export` stays part of the name, as a "#" after a value stays
    // part of the value.
    const std::string_view name = text::trim_white_space(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = text::trim_white_space(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.insert_or_assign(std::string(name), std::string(value));
  }
  return out;
}

CredentialResolver::CredentialResolver(std::optional<CredentialVault> vault,
                                       std::optional<std::filesystem::path> dotenv_path,
                                       std::optional<VaultLocation> create_at)
    : vault_(std::move(vault)), create_at_(std::move(create_at)) {
  if (!dotenv_path) return;
  // A file that is missing, is no regular file or is too large gives no pairs, silently.
  auto read = base::read_bounded_file(*dotenv_path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!read) return;
  std::string content = std::move(*read);
  if (text::is_valid_utf8(content)) dotenv_ = parse_dotenv(content);
  wipe_text(content);
}

std::optional<SecretText> CredentialResolver::lookup_credential(std::string_view name) const {
  if (vault_ && vault_->is_unlocked()) {
    if (auto value = vault_->get_secret(name)) {
      logger().debug("Credential '" + std::string(name) + "' resolved from vault");
      return value;
    }
  }
  if (auto it = dotenv_.find(name); it != dotenv_.end()) {
    logger().debug("Credential '" + std::string(name) + "' resolved from .env");
    return SecretText(it->second);
  }
  if (auto value = process_value(name)) {
    logger().debug("Credential '" + std::string(name) + "' resolved from env var");
    return SecretText(std::move(*value));
  }
  return std::nullopt;
}

bool CredentialResolver::has_credential(std::string_view name) const {
  if (vault_ && vault_->is_unlocked() && vault_->get_secret(name)) return true;
  if (dotenv_.contains(name)) return true;
  auto value = process_value(name);
  if (value) wipe_text(*value);
  return value.has_value();
}

std::optional<std::string> CredentialResolver::credential_source_label(
    std::string_view name) const {
  if (vault_ && vault_->is_unlocked()) {
    if (auto value = vault_->get_secret(name); value && not_blank(value->view())) return "vault";
  }
  if (auto it = dotenv_.find(name); it != dotenv_.end() && not_blank(it->second)) return "dotenv";
  if (auto value = process_value(name)) {
    const bool found = not_blank(*value);
    wipe_text(*value);
    if (found) return "process_env";
  }
  return std::nullopt;
}

std::expected<void, ExtensionError> CredentialResolver::store_in_vault(std::string_view name,
                                                                       SecretText value) {
  if (!vault_ && create_at_) {
    std::error_code ec;
    if (std::filesystem::exists(create_at_->vault_path, ec)) {
      // A vault file this process could not unlock is never replaced by a new one.
      value.wipe();
      return std::unexpected(ExtensionError::vault_locked());
    }
    auto created = CredentialVault::create(create_at_->vault_path, create_at_->keyring_path);
    if (!created) {
      value.wipe();
      return std::unexpected(created.error());
    }
    vault_.emplace(std::move(*created));
  }
  if (!vault_) {
    value.wipe();
    return std::unexpected(ExtensionError::vault("No vault configured"));
  }
  return vault_->set_secret(std::string(name), std::move(value));
}

std::expected<bool, ExtensionError> CredentialResolver::remove_from_vault(std::string_view name) {
  if (!vault_) return std::unexpected(ExtensionError::vault("No vault configured"));
  return vault_->remove_secret(name);
}

}  // namespace velmiros::extensions
