// Each provider's default endpoint, key variable and whether a key is required.
#include "velmiros/runtime/llm/provider_defaults.hpp"

#include <algorithm>
#include <array>

namespace velmiros::runtime {
namespace {

// Answers questions about providers from one static table: the default endpoint, the key variable
// and whether a key is needed. Lookups are linear and compare ids exactly, so callers must pass
// the id in the table's own spelling and case. Base URL resolution goes in layers: a configured
// URL is used first, with a few providers rewritten to a marker or prefix, and otherwise the
// provider's own address is taken from special cases and then from the table.
struct Row {
  std::string_view id;
  // Empty where there is no default endpoint, as for "azure" and "claude-code".
  std::string_view base_url;
  // Several ids may share one variable: "ollama" and "ollama-cloud" both name OLLAMA_API_KEY, but
  // only the second requires it. Empty means the provider has no key variable.
  std::string_view api_key_env;
  // False does not mean that no key variable exists: the "vllm" row names VLLM_API_KEY and still
  // works as optional.
  bool key_required;
};

// Ids on consecutive rows with the same values are aliases of one provider.
constexpr std::array<Row, 60> kRows{{
    {"ai21", "https://api.ai21.com/studio/v1", "AI21_API_KEY", true},
    {"azure", "", "AZURE_OPENAI_API_KEY", true},
    {"azure-openai", "", "AZURE_OPENAI_API_KEY", true},
    {"baidu", "https://qianfan.baidubce.com/v2", "QIANFAN_API_KEY", true},
    {"qianfan", "https://qianfan.baidubce.com/v2", "QIANFAN_API_KEY", true},
    {"cerebras", "https://api.cerebras.ai/v1", "CEREBRAS_API_KEY", true},
    {"chutes", "https://llm.chutes.ai/v1", "CHUTES_API_KEY", true},
    {"claude-code", "", "", false},
    {"codegeex", "https://open.bigmodel.cn/api/coding/paas/v4", "ZHIPU_API_KEY", true},
    {"zhipu_coding", "https://open.bigmodel.cn/api/coding/paas/v4", "ZHIPU_API_KEY", true},
    {"codex", endpoints::kOpenAi, "OPENAI_API_KEY", true},
    {"openai", endpoints::kOpenAi, "OPENAI_API_KEY", true},
    {"openai-codex", endpoints::kOpenAi, "OPENAI_API_KEY", true},
    {"cohere", "https://api.cohere.com/v2", "COHERE_API_KEY", true},
    {"copilot", endpoints::kCopilot, "GITHUB_TOKEN", true},
    {"github-copilot", endpoints::kCopilot, "GITHUB_TOKEN", true},
    {"dashscope", "https://dashscope.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", true},
    {"model_studio", "https://dashscope.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY",
     true},
    {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", true},
    {"deepseek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", true},
    {"doubao", "https://ark.cn-beijing.volces.com/api/v3", "VOLCENGINE_API_KEY", true},
    {"volcengine", "https://ark.cn-beijing.volces.com/api/v3", "VOLCENGINE_API_KEY", true},
    {"fireworks", "https://api.fireworks.ai/inference/v1", "FIREWORKS_API_KEY", true},
    {"gemini", endpoints::kGemini, "GEMINI_API_KEY", true},
    {"google", endpoints::kGemini, "GEMINI_API_KEY", true},
    {"glm", "https://open.bigmodel.cn/api/paas/v4", "ZHIPU_API_KEY", true},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "ZHIPU_API_KEY", true},
    {"groq", "https://api.groq.com/openai/v1", "GROQ_API_KEY", true},
    {"huggingface", "https://api-inference.huggingface.co/v1", "HF_API_KEY", true},
    {"kimi", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", true},
    {"kimi2", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", true},
    {"moonshot", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", true},
    {"kimi_coding", endpoints::kKimiCoding, "KIMI_API_KEY", true},
    {"lemonade", "http://localhost:8888/api/v1", "LEMONADE_API_KEY", false},
    {"lmstudio", "http://localhost:1234/v1", "LMSTUDIO_API_KEY", false},
    {"minimax", "https://api.minimax.io/v1", "MINIMAX_API_KEY", true},
    {"mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY", true},
    {"nvidia", "https://integrate.api.nvidia.com/v1", "NVIDIA_API_KEY", true},
    {"nvidia-nim", "https://integrate.api.nvidia.com/v1", "NVIDIA_API_KEY", true},
    {"ollama", "http://localhost:11434/v1", "OLLAMA_API_KEY", false},
    {"ollama-cloud", endpoints::kOllamaCloud, "OLLAMA_API_KEY", true},
    {"ollama_cloud", endpoints::kOllamaCloud, "OLLAMA_API_KEY", true},
    {"opencode-go", endpoints::kOpenCodeGo, "OPENCODE_GO_API_KEY", true},
    {"opencode_go", endpoints::kOpenCodeGo, "OPENCODE_GO_API_KEY", true},
    {"openrouter", endpoints::kOpenRouter, "OPENROUTER_API_KEY", true},
    {"perplexity", "https://api.perplexity.ai", "PERPLEXITY_API_KEY", true},
    {"replicate", "https://api.replicate.com/v1", "REPLICATE_API_TOKEN", true},
    {"sambanova", "https://api.sambanova.ai/v1", "SAMBANOVA_API_KEY", true},
    {"standardcompute", "https://api.standardcompute.com/v1", "STANDARDCOMPUTE_API_KEY", true},
    {"together", "https://api.together.xyz/v1", "TOGETHER_API_KEY", true},
    {"venice", "https://api.venice.ai/api/v1", "VENICE_API_KEY", true},
    {"vertex", "https://us-central1-aiplatform.googleapis.com", "GOOGLE_APPLICATION_CREDENTIALS",
     false},
    {"vertex-ai", "https://us-central1-aiplatform.googleapis.com", "GOOGLE_APPLICATION_CREDENTIALS",
     false},
    {"google-vertex", "https://us-central1-aiplatform.googleapis.com",
     "GOOGLE_APPLICATION_CREDENTIALS", false},
    {"vllm", "http://localhost:8000/v1", "VLLM_API_KEY", false},
    {"volcengine_coding", "https://ark.cn-beijing.volces.com/api/coding/v3", "VOLCENGINE_API_KEY",
     true},
    {"xai", "https://api.x.ai/v1", "XAI_API_KEY", true},
    {"zai", "https://api.z.ai/api/paas/v4", "ZHIPU_API_KEY", true},
    {"z.ai", "https://api.z.ai/api/paas/v4", "ZHIPU_API_KEY", true},
    {"zai_coding", "https://api.z.ai/api/coding/paas/v4", "ZHIPU_API_KEY", true},
}};

}  // namespace

// Copies the matching row into owned strings. Ids that only own_provider_base_url knows, such as
// "anthropic" and "qwen-code", have no row and give nullopt here.
std::optional<ProviderDefaults> provider_defaults(std::string_view provider) {
  for (const Row& row : kRows) {
    if (row.id == provider) {
      return ProviderDefaults{std::string(row.base_url), std::string(row.api_key_env),
                              row.key_required};
    }
  }
  return std::nullopt;
}

bool is_provider_key_variable(std::string_view name) {
  // The empty check matters because the "claude-code" row has an empty variable name; without it
  // an empty name would count as a key variable.
  return !name.empty() && std::any_of(kRows.begin(), kRows.end(),
                                      [&](const Row& row) { return row.api_key_env == name; });
}

// The special cases must run before the table search, since for some ids the table holds a
// different value. "vertex" has an https address in its row but yields "vertex-oauth" here, and
// "claude-code" has an empty one but yields "cli:". Views taken from the table refer to static
// data and stay valid after the call.
std::string_view own_provider_base_url(std::string_view provider) {
  if (provider == "codex" || provider == "openai-codex") return endpoints::kOpenAi;
  if (provider == "azure" || provider == "azure-openai") return "";
  if (provider == "gemini" || provider == "google") return endpoints::kGemini;
  if (provider == "vertex" || provider == "vertex-ai" || provider == "google-vertex")
    return "vertex-oauth";
  if (provider == "copilot" || provider == "github-copilot") return endpoints::kCopilot;
  if (provider == "anthropic") return endpoints::kAnthropic;
  // These two results are prefixes with nothing after the colon; resolve_provider_base_url appends
  // the configured value when there is one.
  if (provider == "qwen-code") return "qwen-cli:";
  if (provider == "claude-code") return "cli:";
  if (provider == "kimi_coding") return endpoints::kKimiCoding;
  for (const Row& row : kRows) {
    if (row.id == provider) return row.base_url;
  }
  // An unknown provider gives the same empty view as "azure", so an empty result alone does not
  // tell a caller whether the id is known.
  return {};
}

std::string resolve_provider_base_url(std::string_view provider,
                                      const std::optional<std::string>& base_url) {
  // Only an absent value falls back to the provider's own address. A present but empty string
  // counts as configured, so "openai" with "" resolves to "" and not to the default endpoint.
  if (!base_url) return std::string(own_provider_base_url(provider));
  // A configured endpoint stands, but for the providers reached another way.
  if (provider == "vertex" || provider == "vertex-ai" || provider == "google-vertex")
    return "vertex-oauth";
  // The configured value is kept behind the prefix: "qwen-code" with "/opt/qwen" gives
  // "qwen-cli:/opt/qwen". The same form without a value comes from own_provider_base_url, so both
  // paths start with the same prefix.
  if (provider == "qwen-code") return "qwen-cli:" + *base_url;
  if (provider == "claude-code") return "cli:" + *base_url;
  return *base_url;
}

}  // namespace velmiros::runtime
