// Model and provider names of agents: the provider a model text names, the catalog lookup by
// model and provider, the provider prefix of a model id and the API-key variable of a provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/models/model_config.hpp"

namespace velmiros::kernel {

// "groq/llama" -> "groq"; "gpt-4o" -> "openai"; none when the text names no provider.
std::optional<std::string> provider_from_model_name(std::string_view model);

// The catalog entry of the model under the provider (id, then display name, then alias),
// else whatever the plain lookup finds; callers compare the entry's provider.
const runtime::ModelCatalogEntry* find_catalog_model_for_provider(
    const runtime::ModelCatalog& catalog, std::string_view model, std::string_view provider);

// The model without a leading "<provider>/" or "<provider>:".
std::string strip_provider_prefix(std::string_view model, std::string_view provider);

// `provider_api_keys`, else the first lowest-priority auth profile's variable, else
// "<PROVIDER>_API_KEY" with "-" as "_". A configured name is taken only when it names a provider
// key (a driver's key variable or NAME_API_KEY); any other is skipped with a warning.
std::string api_key_env_for_provider(const types::KernelConfig& config, std::string_view provider);

// "Model '<id>' not found in catalog" for each routing model the catalog does not know.
std::vector<std::string> validate_routing_models(const types::ModelRoutingConfig& routing,
                                                 const runtime::ModelCatalog& catalog);

}  // namespace velmiros::kernel
