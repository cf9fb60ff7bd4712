// Planning a driver: which driver, endpoint and key serve a provider configuration.
#include "velmiros/runtime/llm/driver_plan.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/llm/codex_auth.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"
#include "velmiros/runtime/llm/provider_url.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::drivers");
  return instance;
}

constexpr std::string_view kUnknownProviderTail =
    "'. Supported: anthropic, gemini, openai, azure, groq, openrouter, deepseek, together, "
    "mistral, fireworks, ollama, ollama-cloud, vllm, lmstudio, perplexity, cohere, ai21, "
    "cerebras, sambanova, huggingface, xai, replicate, github-copilot, chutes, venice, nvidia, "
    "codex, claude-code, opencode-go. Or set base_url for a custom OpenAI-compatible endpoint.";

bool one_of(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// The variable named by an id unknown to the defaults: upper case, "-" as "_", "_API_KEY".
std::string key_variable_for(std::string_view provider) {
  std::string name = text::ascii_upper(provider);
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_API_KEY";
}

// Reading of keys for one configuration: the environment only where keys may go (see
// environment_keys_allowed), and the text for a key that exists but is withheld.
struct KeySource {
  const EnvLookup& env;       // the real environment
  const EnvLookup& for_keys;  // env, or nothing when the endpoint may not receive its keys
  const DriverConfig& config;

  // api_key, else the first of the variables that is set.
  std::optional<std::string> key(std::initializer_list<std::string_view> variables) const {
    if (config.api_key) return config.api_key;
    for (std::string_view name : variables) {
      if (auto value = for_keys(name)) return value;
    }
    return std::nullopt;
  }

  // MissingApiKey: the usual text, or, when the variable is set but withheld, why.
  LlmError missing(std::string_view variable, std::string text) const {
    if (&for_keys != &env && env(variable)) {
      return LlmError::missing_api_key(
          std::string(variable) +
          " is sent only to the provider's own endpoint or to a base_url "
          "from the configuration, not to the base_url this manifest chose for provider '" +
          config.provider +
          "'; give the key with the manifest or set the base_url in "
          "config.toml");
    }
    return LlmError::missing_api_key(std::move(text));
  }
};

LlmError untrusted_tool_path(std::string_view provider) {
  return LlmError::api(0, "The command-line tool path of provider '" + std::string(provider) +
                              "' can only be set in the configuration, not by a manifest.");
}

DriverPlan anthropic_plan(std::string key, std::string base_url, SharedHttpClient client) {
  DriverPlan plan{.kind = DriverKind::Anthropic, .api_key = std::move(key)};
  plan.bearer_auth = base_url.find(endpoints::kOpenRouterHost) != std::string::npos ||
                     base_url.find(endpoints::kOpenCodeHost) != std::string::npos;
  plan.base_url = std::move(base_url);
  plan.http_client = std::move(client);
  return plan;
}

DriverPlan openai_plan(std::string key, std::string base_url, SharedHttpClient client,
                       bool azure = false) {
  return DriverPlan{.kind = DriverKind::OpenAi,
                    .api_key = std::move(key),
                    .base_url = std::move(base_url),
                    .azure = azure,
                    .http_client = std::move(client)};
}

std::expected<DriverPlan, LlmError> vertex_plan(const EnvLookup& env, SharedHttpClient client) {
  std::optional<std::string> project;
  for (std::string_view name : {"GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "GCP_PROJECT"}) {
    if ((project = env(name))) break;
  }
  if (!project) {
    if (auto credentials = env("GOOGLE_APPLICATION_CREDENTIALS")) {
      project = vertex_project_from_credentials(*credentials);
    }
  }
  if (!project) {
    return std::unexpected(LlmError::missing_api_key(
        "Set GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_CLOUD_PROJECT for Vertex AI"));
  }
  std::string region = env("GOOGLE_CLOUD_REGION")
                           .or_else([&] { return env("VERTEX_AI_REGION"); })
                           .value_or(std::string(endpoints::kVertexDefaultRegion));
  return DriverPlan{.kind = DriverKind::Vertex,
                    .project_id = std::move(*project),
                    .region = std::move(region),
                    .http_client = std::move(client)};
}

}  // namespace

std::string_view driver_kind_name(DriverKind kind) {
  switch (kind) {
    case DriverKind::Anthropic:
      return "Anthropic";
    case DriverKind::OpenAi:
      return "OpenAI-compatible";
    case DriverKind::Gemini:
      return "Gemini";
    case DriverKind::Vertex:
      return "Vertex AI";
    case DriverKind::Copilot:
      return "GitHub Copilot";
    case DriverKind::ClaudeCode:
      return "Claude Code";
    case DriverKind::QwenCode:
      return "Qwen Code";
    case DriverKind::NativeInfer:
      return "native inference";
  }
  return "unknown";
}

bool environment_keys_allowed(const DriverConfig& config) {
  if (config.base_url_trusted || !config.base_url) return true;
  // Asked on every turn's driver look-up: compared in place, without copies of either URL.
  const std::string_view own = own_provider_base_url(config.provider);
  return !own.empty() &&
         without_trailing_slashes(own) == without_trailing_slashes(*config.base_url);
}

SharedHttpClient shared_llm_http_client(const DriverConfig& config) {
  if (config.http_client) return config.http_client;
  HttpClientSettings settings;
  settings.user_agent = std::string(kLlmUserAgent);
  return std::make_shared<LlmHttpClient>(std::move(settings));
}

bool is_minimax_m2_model(std::string_view model) {
  if (model.size() > 11 && (model.starts_with("opencode-go/") || model.starts_with("opencode_go/")))
    model.remove_prefix(12);
  return model.starts_with("minimax-m2");
}

std::string opencode_anthropic_root(std::string_view endpoint) {
  std::string url(text::trim_white_space(endpoint));
  while (url.ends_with('/')) url.pop_back();
  if (url.empty() || !url.ends_with("/v1")) return std::string(endpoints::kOpenCodeGoAnthropic);
  while (url.ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

std::optional<std::string> vertex_project_from_credentials(const std::string& path) {
  auto text = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!text) return std::nullopt;
  auto document = document::parse_json(*text);
  if (!document || !document->is_table()) return std::nullopt;
  const document::Value* project = document->find("project_id");
  if (project == nullptr || !project->is_string()) return std::nullopt;
  return project->as_string();
}

namespace {

// What every provider's plan reads: the configuration, the environment and its keys.
struct PlanInputs {
  const DriverConfig& config;
  const EnvLookup& env;
  bool keys_allowed;
  KeySource keys;

  SharedHttpClient client() const { return shared_llm_http_client(config); }
  std::string configured_or(std::string_view fallback) const {
    return config.base_url ? *config.base_url : std::string(fallback);
  }
};

using PlanResult = std::expected<DriverPlan, LlmError>;

// The providers whose wire is Anthropic's (or a local coding tool); none for any other.
std::optional<PlanResult> anthropic_family_plan(const PlanInputs& ctx) {
  const std::string& provider = ctx.config.provider;
  if (provider == "claude-code" || provider == "qwen-code") {
    if (ctx.config.base_url && !ctx.config.base_url_trusted)
      return std::unexpected(untrusted_tool_path(provider));
    DriverPlan plan{.kind =
                        provider == "claude-code" ? DriverKind::ClaudeCode : DriverKind::QwenCode};
    if (ctx.config.base_url && !ctx.config.base_url->empty()) plan.tool_path = ctx.config.base_url;
    plan.skip_permissions = ctx.config.skip_permissions;
    return plan;
  }
  if (provider == "anthropic") {
    auto key = ctx.keys.key({"ANTHROPIC_API_KEY"});
    if (!key) {
      return std::unexpected(
          ctx.keys.missing("ANTHROPIC_API_KEY", "Set ANTHROPIC_API_KEY environment variable"));
    }
    return anthropic_plan(std::move(*key), ctx.configured_or(endpoints::kAnthropic), ctx.client());
  }
  if (provider == "openrouter" && ctx.config.model && ctx.config.model->size() >= 10 &&
      ctx.config.model->starts_with("anthropic/")) {
    auto key = ctx.keys.key({"OPENROUTER_API_KEY"});
    if (!key) {
      return std::unexpected(
          ctx.keys.missing("OPENROUTER_API_KEY", "Set OPENROUTER_API_KEY environment variable"));
    }
    logger().debug(
        "Auto-routing OpenRouter + Anthropic model to Anthropic driver for prompt caching",
        {{"model", *ctx.config.model}});
    return anthropic_plan(std::move(*key), ctx.configured_or(endpoints::kOpenRouter), ctx.client());
  }
  if (provider == "kimi_coding") {
    auto key = ctx.keys.key({"KIMI_API_KEY"});
    if (!key) {
      return std::unexpected(
          ctx.keys.missing("KIMI_API_KEY", "Set KIMI_API_KEY environment variable"));
    }
    return anthropic_plan(std::move(*key), ctx.configured_or(endpoints::kKimiCoding), ctx.client());
  }
  if (provider == "opencode-go" || provider == "opencode_go") {
    auto key = ctx.keys.key({"OPENCODE_GO_API_KEY"});
    if (!key) {
      return std::unexpected(ctx.keys.missing("OPENCODE_GO_API_KEY",
                                              "Set OPENCODE_GO_API_KEY (OpenCode Go key from " +
                                                  std::string(endpoints::kOpenCodeConsole) + ")"));
    }
    const std::string endpoint = ctx.configured_or(endpoints::kOpenCodeGo);
    if (ctx.config.model && is_minimax_m2_model(*ctx.config.model)) {
      return anthropic_plan(std::move(*key), opencode_anthropic_root(endpoint), ctx.client());
    }
    return openai_plan(std::move(*key), endpoint, ctx.client());
  }
  return std::nullopt;
}

// The providers with a driver of their own; none for any other.
std::optional<PlanResult> own_driver_plan(const PlanInputs& ctx) {
  const std::string& provider = ctx.config.provider;
  if (provider == "gemini" || provider == "google") {
    auto key = ctx.keys.key({"GEMINI_API_KEY", "GOOGLE_API_KEY"});
    if (!key) {
      return std::unexpected(
          ctx.keys.missing(ctx.env("GEMINI_API_KEY") ? "GEMINI_API_KEY" : "GOOGLE_API_KEY",
                           "Set GEMINI_API_KEY or GOOGLE_API_KEY environment variable"));
    }
    return DriverPlan{.kind = DriverKind::Gemini,
                      .api_key = std::move(*key),
                      .base_url = ctx.configured_or(endpoints::kGemini),
                      .http_client = ctx.client()};
  }
  if (one_of(provider, {"vertex", "vertex-ai", "google-vertex"}))
    return vertex_plan(ctx.env, ctx.client());
  if (provider == "codex" || provider == "openai-codex") {
    auto key = ctx.keys.key({"OPENAI_API_KEY"});
    if (!key && ctx.keys_allowed) key = read_codex_auth_token(ctx.env);
    if (!key) {
      return std::unexpected(
          ctx.keys.missing("OPENAI_API_KEY", "Set OPENAI_API_KEY or install Codex CLI"));
    }
    return openai_plan(std::move(*key), ctx.configured_or(endpoints::kOpenAi), ctx.client());
  }
  if (provider == "azure" || provider == "azure-openai") {
    auto key = ctx.keys.key({"AZURE_OPENAI_API_KEY"});
    if (!key) {
      return std::unexpected(
          ctx.keys.missing("AZURE_OPENAI_API_KEY",
                           "Set AZURE_OPENAI_API_KEY environment variable for Azure OpenAI"));
    }
    if (!ctx.config.base_url) {
      return std::unexpected(LlmError::api(0, "Azure OpenAI requires base_url \u2014 set it to " +
                                                  std::string(endpoints::kAzureDeployments)));
    }
    return openai_plan(std::move(*key), *ctx.config.base_url, ctx.client(), true);
  }
  if (provider == "copilot" || provider == "github-copilot") {
    // The base URL is ignored, so the token only ever goes to the provider's own endpoint.
    auto key = ctx.config.api_key ? ctx.config.api_key : ctx.env("GITHUB_TOKEN");
    if (!key) {
      return std::unexpected(
          LlmError::missing_api_key("Set GITHUB_TOKEN environment variable for GitHub Copilot"));
    }
    return DriverPlan{.kind = DriverKind::Copilot, .api_key = std::move(*key)};
  }

  return std::nullopt;
}

// Every other provider: a native inference server, a known OpenAI-compatible endpoint, or a
// custom one named by base_url.
PlanResult openai_compatible_plan(const PlanInputs& ctx) {
  const std::string& provider = ctx.config.provider;
  const std::string model_hint = ctx.config.model.value_or("veskcode");
  if (auto url =
          native_infer_url_for_provider(provider, ctx.config.base_url, model_hint, ctx.env)) {
    const bool from_env = native_infer_url_from_env(ctx.env).has_value();
    return DriverPlan{.kind = DriverKind::NativeInfer,
                      .base_url = std::move(*url),
                      .native_infer_key = from_env || ctx.keys_allowed
                                              ? native_infer_api_key(ctx.env)
                                              : std::nullopt,
                      .http_client = ctx.client()};
  }
  if (auto defaults = provider_defaults(provider)) {
    const std::string endpoint = ctx.configured_or(defaults->base_url);
    std::string key;
    if (ctx.config.api_key) {
      key = *ctx.config.api_key;
    } else if (!defaults->api_key_env.empty()) {
      key = ctx.keys.for_keys(defaults->api_key_env).value_or("");
    }
    if (is_ollama_provider(provider)) {
      key = resolve_ollama_api_key(provider, endpoint,
                                   key.empty() ? std::nullopt : std::optional<std::string>(key),
                                   ctx.keys.for_keys);
    }
    if (defaults->key_required && key.empty()) {
      return std::unexpected(
          ctx.keys.missing(defaults->api_key_env,
                           "Set " + defaults->api_key_env + " environment variable for provider '" +
                               provider + "' (create a key at " +
                               std::string(endpoints::kOllamaKeysPage) + " for Ollama Cloud)"));
    }
    return openai_plan(std::move(key), endpoint, ctx.client());
  }
  const std::string variable = key_variable_for(provider);
  if (ctx.config.base_url) {
    std::string key =
        ctx.config.api_key ? *ctx.config.api_key : ctx.keys.for_keys(variable).value_or("");
    return openai_plan(std::move(key), *ctx.config.base_url, ctx.client());
  }
  if (auto value = ctx.env(variable); value && !value->empty()) {
    return std::unexpected(LlmError::api(
        0, "Provider '" + provider + "' has API key (" + variable +
               " is set) but no base_url configured. Add base_url to your [default_model] config "
               "or set it in [provider_urls]."));
  }
  return std::unexpected(
      LlmError::api(0, "Unknown provider '" + provider + std::string(kUnknownProviderTail)));
}

}  // namespace

std::expected<DriverPlan, LlmError> plan_driver(const DriverConfig& config, const EnvLookup& env) {
  const bool keys_allowed = environment_keys_allowed(config);
  const PlanInputs ctx{config, env, keys_allowed,
                       KeySource{env, keys_allowed ? env : empty_env(), config}};
  if (auto plan = anthropic_family_plan(ctx)) return std::move(*plan);
  if (auto plan = own_driver_plan(ctx)) return std::move(*plan);
  return openai_compatible_plan(ctx);
}

}  // namespace velmiros::runtime
