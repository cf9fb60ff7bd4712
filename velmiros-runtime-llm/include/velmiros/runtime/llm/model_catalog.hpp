// The catalog of known models and providers: the compiled-in provider list and model table,
// the fixed aliases, the user's custom models (custom_models.json) and models discovered at the
// providers' own endpoints. Lookups take a model name as users write it (id, display name or
// alias, any letter case). The kernel keeps one catalog behind its own reader-writer lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/provider_setup_error.hpp"
#include "velmiros/types/models/model_catalog_entry.hpp"

namespace velmiros::runtime {

using types::ModelCatalogEntry;
using types::ModelTier;

enum class AuthStatus : std::uint8_t { Configured, Missing, NotRequired };

// "configured", "missing", "not_required".
std::string_view auth_status_name(AuthStatus status);

struct ProviderInfo {
  std::string id;
  std::string display_name;
  std::string api_key_env;  // empty for providers reached without a key variable
  std::string base_url;
  std::uint64_t model_count = 0;  // catalog models whose provider equals id byte for byte
  bool key_required = true;
  AuthStatus auth_status = AuthStatus::Missing;

  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

struct ModelCatalog {
  std::vector<ModelCatalogEntry> models;  // lookups return the first match in this order
  std::vector<ProviderInfo> providers;
  std::unordered_map<std::string, std::string> aliases;  // lower-case alias -> model id
};

// How credentials are detected. The command-line tools are found by their drivers' detection;
// an empty function counts as "not found".
struct CredentialDetection {
  EnvLookup env = process_env();
  std::function<bool()> claude_cli_found;
  std::function<bool()> qwen_cli_found;
  std::function<std::optional<std::string>()> codex_auth_token;
};
// Process environment and the Codex credentials file; no command-line tool detection.
CredentialDetection default_credential_detection();

// The built-in tables, models aliased and counted per provider. Reads nothing.
ModelCatalog build_model_catalog();

// The entry that a model name reaches: ids (local and custom models first, a byte-exact match
// before a case-insensitive one), then display names, then aliases. Not trimmed.
const ModelCatalogEntry* find_catalog_model(const ModelCatalog& catalog, std::string_view name);

// Restores a provider's built-in endpoint; a user-added provider keeps an empty endpoint while
// models use it and is removed otherwise. False when no provider has the id.
bool reset_provider_url(ModelCatalog& catalog, std::string_view provider);

// Sets the base URL of a provider, adding the provider when it is not in the list, then
// detects every provider's credentials again. Always true.
bool set_provider_url(ModelCatalog& catalog, std::string_view provider, std::string_view base_url,
                      const CredentialDetection& detection = default_credential_detection());

void refresh_provider_auth_status(
    ModelCatalog& catalog, const CredentialDetection& detection = default_credential_detection());

// Applies the configuration's [provider_urls]; a provider given an endpoint there that lacks
// credentials counts as configured.
void apply_provider_url_overrides(
    ModelCatalog& catalog, const std::map<std::string, std::string>& provider_urls,
    const CredentialDetection& detection = default_credential_detection());

// Adds a user model as tier custom unless a model with the same id and provider (ignoring
// letter case) is already there. Its aliases are not entered in the alias map.
bool upsert_custom_model(ModelCatalog& catalog, ModelCatalogEntry entry);
// Removes every custom model with this id (ignoring letter case); true when one was removed.
bool remove_custom_model(ModelCatalog& catalog, std::string_view id);
// The models of providers whose credentials are not missing, in catalog order.
std::vector<const ModelCatalogEntry*> available_models(const ModelCatalog& catalog);
// Appends the names a provider listed at its model endpoint that the catalog lacks.
void merge_discovered_models(ModelCatalog& catalog, std::string_view provider,
                             const std::vector<std::string>& names, ModelTier tier);

// Adds the models of custom_models.json; a missing, unreadable or invalid file adds nothing.
void load_custom_models(ModelCatalog& catalog, const std::filesystem::path& path);
// Writes the custom models, in catalog order, replacing the file.
std::expected<void, ProviderSetupError> save_custom_models(const ModelCatalog& catalog,
                                                           const std::filesystem::path& path);

}  // namespace velmiros::runtime
