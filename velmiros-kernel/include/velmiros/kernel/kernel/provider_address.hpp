// Where the configuration sends a provider's requests that no agent manifest names an address
// for (memory embeddings, speech to text, speech): the provider's `[provider_urls]` entry,
// else the default model's `base_url` when the default model is that provider's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// None when the configuration names no address for the provider: its own public endpoint is
// then the only one it has.
std::optional<std::string> configured_provider_address(const types::KernelConfig& config,
                                                       std::string_view provider);

// Whether the default model is served from this machine or its network: the address the
// configuration names for it is local, or it is a local server's provider (ollama, vllm,
// lmstudio) with no address, which means that server on localhost.
bool default_model_is_local(const types::KernelConfig& config);

}  // namespace velmiros::kernel
