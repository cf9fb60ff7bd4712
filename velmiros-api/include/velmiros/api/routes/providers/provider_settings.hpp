// Changes to a provider's settings, one at a time: its API key (secrets.env, the daemon's
// credential map, the catalog's auth status, and the default provider when the current one has
// no key), its base URL (config.toml, the catalog, and the models a keyless probe finds), and
// the removal of a custom provider; and the user's own models. The catalog, secrets.env and
// config.toml change together.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/llm/provider_probe.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

struct ProviderChangeError {
  enum class Kind {
    NoKeyVariable,     // the provider uses no configurable key
    UnsafeName,        // a name outside the catalog would take a variable it may not use
    OllamaLocalHost,   // the ollama-local marker for an Ollama that is neither local nor LAN
    SecretsFile,       // secrets.env could not be written
    ConfigFile,        // config.toml could not be written
    CustomModelsFile,  // custom_models.json could not be written
    NotFound,          // no such provider, URL override or custom model
    ModelExists,       // a custom model of that id and provider exists already
    ModelConflict,     // the updated model could not take the place of the old one
  };
  Kind kind = Kind::NotFound;
  std::string detail;  // the file's error, where one failed
};
template <class T>
using ProviderChange = std::expected<T, ProviderChangeError>;

// A provider id as it may enter config.toml and the catalog: ASCII letters, digits, ".", "-"
// and "_", at most 64 of them.
bool is_valid_provider_id(std::string_view id);
// The key variable a provider outside the catalog gets: its id upper-cased, "-" as "_",
// "_API_KEY" after it.
std::string derived_key_variable(std::string_view id);
bool is_builtin_provider(std::string_view id);
// The model the provider should run when it becomes the default (see the catalog's
// default_model_for_provider); none without a catalog.
std::optional<std::string> default_model_for_provider(kernel::Kernel& core, const std::string& id);

struct ProviderKeySaved {
  std::string variable;
  bool switched_default = false;  // the provider became the default one
};
// Stores `key` as the provider's key; `request_id` goes into the audit entry.
ProviderChange<ProviderKeySaved> save_provider_key(kernel::Kernel& core, const std::string& name,
                                                   const std::string& key,
                                                   std::string_view request_id);
// Removes the provider's key; the variable it was kept under.
ProviderChange<std::string> remove_provider_key(kernel::Kernel& core, const std::string& name,
                                                std::string_view request_id);

// Sets the provider's base URL (a new provider outside the catalog is made by it) and probes it
// without a key; the probe's result.
ProviderChange<runtime::ProviderProbeResult> save_provider_url(kernel::Kernel& core,
                                                               const std::string& name,
                                                               const std::string& url);
struct ProviderUrlRemoved {
  bool config_override_removed = false;
  bool catalog_changed = false;
  std::optional<std::string> base_url;  // the provider's URL now; none when it went with it
  bool reachable = false;               // that URL answered a keyless probe
};
ProviderChange<ProviderUrlRemoved> remove_provider_url(kernel::Kernel& core,
                                                       const std::string& name);

// Removes a provider that is not built in: its URL override, its models (custom_models.json
// saved), and its key unless the variable is one the process depends on. How many models went.
ProviderChange<std::size_t> remove_custom_provider(kernel::Kernel& core, const std::string& name);

// The user's own models, kept across restarts in custom_models.json: a failed save puts the
// catalog back as it was. Without a catalog nothing changes and nothing fails.
ProviderChange<void> add_custom_model(kernel::Kernel& core,
                                      const runtime::ModelCatalogEntry& entry);
// Replaces the custom model `id` (matched without regard to ASCII case) with `entry`.
ProviderChange<void> update_custom_model(kernel::Kernel& core, const std::string& id,
                                         const runtime::ModelCatalogEntry& entry);
ProviderChange<void> remove_custom_model(kernel::Kernel& core, const std::string& id);

}  // namespace velmiros::api
