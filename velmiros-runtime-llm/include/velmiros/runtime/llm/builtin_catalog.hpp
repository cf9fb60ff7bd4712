// The compiled-in reference tables of the model catalog. Each call builds fresh values.
#pragma once

#include <string_view>
#include <vector>

#include "velmiros/runtime/llm/model_catalog.hpp"

namespace velmiros::runtime {

inline constexpr std::size_t kBuiltinProviderCount = 45;
inline constexpr std::size_t kBuiltinModelCount = 220;

// The 45 providers known before anything is configured, credentials not yet detected.
std::vector<ProviderInfo> builtin_providers();

// The 220 built-in models in table order.
std::vector<ModelCatalogEntry> builtin_models();

// One model of the provider "opencode-go", aliased "opencode-go/<id>".
ModelCatalogEntry opencode_go_model(std::string_view id, std::string_view display_name,
                                    ModelTier tier);

}  // namespace velmiros::runtime
