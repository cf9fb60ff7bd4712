// The configured address of a provider, and whether the default model is a local one.
#include "velmiros/kernel/kernel/provider_address.hpp"

#include <algorithm>
#include <array>

#include "velmiros/runtime/llm/provider_url.hpp"

namespace velmiros::kernel {
namespace {

// Providers whose servers run on the user's machine; without an address they mean localhost.
constexpr std::array<std::string_view, 3> kLocalServers{"ollama", "vllm", "lmstudio"};

}  // namespace

std::optional<std::string> configured_provider_address(const types::KernelConfig& config,
                                                       std::string_view provider) {
  // Exact and case-sensitive: "OpenAI" is not "openai".
  if (auto found = config.provider_urls.find(std::string(provider));
      found != config.provider_urls.end() && !found->second.empty()) {
    return found->second;
  }
  const auto& model = config.default_model;
  if (model.provider == provider && model.base_url && !model.base_url->empty()) {
    return model.base_url;
  }
  return std::nullopt;
}

bool default_model_is_local(const types::KernelConfig& config) {
  const std::string& provider = config.default_model.provider;
  if (auto address = configured_provider_address(config, provider)) {
    return runtime::is_local_provider_url(*address);
  }
  return std::find(kLocalServers.begin(), kLocalServers.end(), provider) != kLocalServers.end();
}

}  // namespace velmiros::kernel
