// Small operations of the provider and model routes on provider names and the model catalog:
// local providers, a provider's record, removing its models, the model list filter, the JSON
// names of tiers, and removing one table from the text of config.toml. The catalog's own
// operations (custom and discovered models, available models, a provider's key variable) live
// with the catalog and the kernel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/llm/model_catalog.hpp"

namespace velmiros::api {

// "vllm", "lmstudio" or "ollama" in any letter case, but never the hosted Ollama service.
bool is_local_provider_name(std::string_view name);

// "opencode-go" or "opencode_go" in any letter case.
bool is_opencode_go_provider(std::string_view name);

// The first provider whose id equals `id` byte for byte.
const runtime::ProviderInfo* find_catalog_provider(const runtime::ModelCatalog& catalog,
                                                   std::string_view id);

// Removes every model of the provider (exact id) and recounts it; returns how many went.
std::size_t remove_provider_models(runtime::ModelCatalog& catalog, std::string_view provider);

// The model list's filter: the lower-cased provider, then the tier's JSON name, then (when
// `available_only`) a provider whose credentials are not missing; a model whose provider has no
// record passes the last test.
bool model_matches_filter(const runtime::ModelCatalogEntry& entry,
                          const std::optional<std::string>& provider,
                          const std::optional<std::string>& tier, bool available_only,
                          const runtime::ModelCatalog& catalog);

// "frontier", "smart", "balanced", "fast", "local" or "custom".
std::string_view model_tier_name(runtime::ModelTier tier);

// The text without the top-level table `[name]` and its lines, read line by line without
// parsing; every kept line ends with "\n".
std::string strip_toml_table(std::string_view text, std::string_view name);

}  // namespace velmiros::api
