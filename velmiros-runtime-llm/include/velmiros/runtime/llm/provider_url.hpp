// Reading a provider's base URL as the configuration or the dashboard gives it: its server
// address, its host, whether it is local or the hosted Ollama service; and the rule that decides
// which key, if any, an Ollama server receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// Trimmed, without trailing "/" characters and without trailing "/v1" (repeated) and "/v1/".
std::string strip_v1_suffix(std::string_view url);

// The host of the URL in ASCII lower case (user information, port and IPv6 brackets dropped),
// or nullopt when there is none.
std::optional<std::string> base_url_host(std::string_view url);

// Whether the URL points at the hosted Ollama service or a subdomain of it.
bool is_ollama_cloud(std::string_view url);

// Trimmed and ASCII lower-cased: "ollama", "ollama-cloud" or "ollama_cloud".
bool is_ollama_provider(std::string_view provider);
// Trimmed and ASCII lower-cased: "ollama-cloud" or "ollama_cloud".
bool is_ollama_cloud_provider(std::string_view provider);

// A loopback, private, link-local or ".local" address, or a bare name without a dot.
bool is_local_provider_url(std::string_view url);

// The key to send to an Ollama server; empty means none. OLLAMA_API_KEY only ever goes to the
// hosted service, and "ollama-local" marks a keyless server.
std::string resolve_ollama_api_key(std::string_view provider, std::string_view base_url,
                                   const std::optional<std::string>& configured_key,
                                   const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
