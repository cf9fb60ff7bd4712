// The embedding driver that memory recall uses, chosen once at boot: the provider the memory
// section names, else the first cloud provider whose key variable is set (passed over while the
// default model is local and the configuration names no address for that provider), else the
// first local inference server, else none (recall then searches text only). Each provider is
// asked at the address the configuration names for it (provider_address.hpp), else at its own.
#pragma once

#include <memory>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/llm/embedding_driver.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// The model a provider embeds with when the configuration keeps the generic default.
std::string_view default_embedding_model(std::string_view provider);

// None when no provider could be set up; every attempt is logged.
std::shared_ptr<const runtime::EmbeddingDriver> choose_embedding_driver(
    const types::KernelConfig& config, const runtime::EnvLookup& env = runtime::process_env());

}  // namespace velmiros::kernel
