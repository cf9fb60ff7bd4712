// Where each provider's API lives by default, which environment variable holds its key and
// whether a key is required. Driver creation falls back on these, the driver cache keys on the
// effective endpoint, and the catalog's provider list takes its endpoints from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime {

struct ProviderDefaults {
  std::string base_url;     // empty where the user must give one
  std::string api_key_env;  // empty where there is none
  bool key_required = true;

  friend bool operator==(const ProviderDefaults&, const ProviderDefaults&) = default;
};

// The defaults of exactly this id (case-sensitive, not trimmed), or nullopt for an id the
// driver side does not know.
std::optional<ProviderDefaults> provider_defaults(std::string_view provider);

// True when `name` is the key variable of a provider the driver side knows (exact, case-
// sensitive); the one kind of variable a configuration may point a driver at.
bool is_provider_key_variable(std::string_view name);

// The effective endpoint of a provider configuration: the configured base URL where the
// provider takes one, else its default; the command-line and Vertex providers get a marker.
// Never reads the environment.
std::string resolve_provider_base_url(std::string_view provider,
                                      const std::optional<std::string>& base_url);
// The same without a configured base URL (the provider's own endpoint, or its marker), as the
// text it is kept in: no string made.
std::string_view own_provider_base_url(std::string_view provider);

// Endpoints that driver creation, the catalog and the probes name directly.
namespace endpoints {
inline constexpr std::string_view kAnthropic = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAi = "https://api.openai.com/v1";
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kCopilot = "https://api.githubcopilot.com";
inline constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kKimiCoding = "https://api.kimi.com/coding";
inline constexpr std::string_view kOpenCodeGo = "https://opencode.ai/zen/go/v1";
// OpenCode Go spoken in the Anthropic Messages protocol: the Go endpoint without "/v1".
inline constexpr std::string_view kOpenCodeGoAnthropic = "https://opencode.ai/zen/go";
inline constexpr std::string_view kOllamaCloud = "https://ollama.com/v1";
inline constexpr std::string_view kBedrock = "https://bedrock-runtime.us-east-1.amazonaws.com";
inline constexpr std::string_view kVeskInfer = "http://127.0.0.1:8787/v1";

// Host names compared with base URLs.
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kOpenCodeHost = "opencode.ai";

// Addresses named in configuration messages.
inline constexpr std::string_view kOllamaKeysPage = "https://ollama.com/settings/keys";
inline constexpr std::string_view kOpenCodeConsole = "https://opencode.ai/auth";
inline constexpr std::string_view kAzureDeployments =
    "https://{resource}.openai.azure.com/openai/deployments";

inline constexpr std::string_view kVertexDefaultRegion = "us-central1";
}  // namespace endpoints

}  // namespace velmiros::runtime
