// Provider and model helpers of the provider and model routes.
#include "velmiros/api/routes/providers/provider_helpers.hpp"

#include <algorithm>

#include "velmiros/runtime/llm/provider_url.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {

bool is_local_provider_name(std::string_view name) {
  if (runtime::is_ollama_cloud_provider(name)) return false;
  const std::string lower = text::unicode_lower(name);
  return lower == "vllm" || lower == "lmstudio" || lower == "ollama";
}

bool is_opencode_go_provider(std::string_view name) {
  const std::string lower = text::unicode_lower(name);
  return lower == "opencode-go" || lower == "opencode_go";
}

const runtime::ProviderInfo* find_catalog_provider(const runtime::ModelCatalog& catalog,
                                                   std::string_view id) {
  for (const auto& provider : catalog.providers) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

std::size_t remove_provider_models(runtime::ModelCatalog& catalog, std::string_view provider) {
  const std::size_t removed = std::erase_if(
      catalog.models, [&](const runtime::ModelCatalogEntry& m) { return m.provider == provider; });
  for (auto& info : catalog.providers) {
    if (info.id == provider) {
      info.model_count = 0;
      break;
    }
  }
  return removed;
}

bool model_matches_filter(const runtime::ModelCatalogEntry& entry,
                          const std::optional<std::string>& provider,
                          const std::optional<std::string>& tier, bool available_only,
                          const runtime::ModelCatalog& catalog) {
  if (provider && text::unicode_lower(entry.provider) != *provider) return false;
  if (tier && model_tier_name(entry.tier) != *tier) return false;
  if (available_only) {
    const auto* info = find_catalog_provider(catalog, entry.provider);
    if (info && info->auth_status == runtime::AuthStatus::Missing) return false;
  }
  return true;
}

std::string_view model_tier_name(runtime::ModelTier tier) {
  for (const auto& entry : types::EnumTraits<runtime::ModelTier>::entries) {
    if (entry.value == tier) return entry.written;
  }
  return "custom";
}

std::string strip_toml_table(std::string_view text, std::string_view name) {
  const std::string header = "[" + std::string(name) + "]";
  std::string out;
  bool skipping = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim_white_space(line);
    if (trimmed == header) {
      skipping = true;
      continue;
    }
    if (skipping) {
      if (!trimmed.starts_with('[')) continue;
      skipping = false;
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace velmiros::api
