// Whether a provider configuration is served by the system's own inference server, and where
// that server is. Driver creation asks this before any other provider rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// Provider "veskcode" with the model "veskcode" or "veskcode/..." (trimmed, ASCII lower case).
bool is_veskcode_stack(std::string_view provider, std::string_view model);

// Trimmed, without trailing "/", "/velmir/v1/infer", "/velmir/v1" and "/v1" (each repeated).
std::string normalize_native_infer_base(std::string_view url);

// VELMIR_NATIVE_INFER_URL, trimmed, when it is not blank.
std::optional<std::string> native_infer_url_from_env(const EnvLookup& env = process_env());

// On the veskcode stack: the server from VELMIR_NATIVE_INFER_URL, else the given base URL
// (the provider "veskcode" is an inference server, so a given URL always qualifies), normalised.
std::optional<std::string> native_infer_url_for_provider(std::string_view provider,
                                                         const std::optional<std::string>& base_url,
                                                         std::string_view model,
                                                         const EnvLookup& env = process_env());

// VELMIR_NATIVE_INFER_API_KEY, else VELMIR_API_KEY, trimmed, when not blank.
std::optional<std::string> native_infer_api_key(const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
