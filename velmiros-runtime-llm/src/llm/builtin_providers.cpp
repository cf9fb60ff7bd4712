// The compiled-in provider list of the catalog: names, key variables and endpoints.
#include <array>

#include "velmiros/runtime/llm/builtin_catalog.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {
namespace {

struct ProviderRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view api_key_env;
  bool key_required;
};

// The endpoint of each row is the driver default of the same id, except for the providers that
// the driver defaults do not list (kOwnEndpoints).
constexpr std::array<ProviderRow, kBuiltinProviderCount> kRows{{
    {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", true},
    {"openai", "OpenAI", "OPENAI_API_KEY", true},
    {"gemini", "Google Gemini", "GEMINI_API_KEY", true},
    {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", true},
    {"groq", "Groq", "GROQ_API_KEY", true},
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", true},
    {"standardcompute", "Standard Compute", "STANDARDCOMPUTE_API_KEY", true},
    {"veskcode", "VESK (Infer)", "VELMIR_API_KEY", false},
    {"mistral", "Mistral AI", "MISTRAL_API_KEY", true},
    {"together", "Together AI", "TOGETHER_API_KEY", true},
    {"fireworks", "Fireworks AI", "FIREWORKS_API_KEY", true},
    {"ollama", "Ollama (local)", "OLLAMA_API_KEY", false},
    {"ollama-cloud", "Ollama Cloud", "OLLAMA_API_KEY", true},
    {"vllm", "vLLM", "VLLM_API_KEY", false},
    {"lmstudio", "LM Studio", "LMSTUDIO_API_KEY", false},
    {"lemonade", "Lemonade", "LEMONADE_API_KEY", false},
    {"perplexity", "Perplexity AI", "PERPLEXITY_API_KEY", true},
    {"cohere", "Cohere", "COHERE_API_KEY", true},
    {"ai21", "AI21 Labs", "AI21_API_KEY", true},
    {"cerebras", "Cerebras", "CEREBRAS_API_KEY", true},
    {"sambanova", "SambaNova", "SAMBANOVA_API_KEY", true},
    {"huggingface", "Hugging Face", "HF_API_KEY", true},
    {"xai", "xAI", "XAI_API_KEY", true},
    {"replicate", "Replicate", "REPLICATE_API_TOKEN", true},
    {"github-copilot", "GitHub Copilot", "GITHUB_TOKEN", true},
    {"chutes", "Chutes.ai", "CHUTES_API_KEY", true},
    {"venice", "Venice.ai", "VENICE_API_KEY", true},
    {"opencode-go", "OpenCode Go", "OPENCODE_GO_API_KEY", true},
    {"nvidia", "NVIDIA NIM", "NVIDIA_API_KEY", true},
    {"qwen", "Qwen (Alibaba)", "DASHSCOPE_API_KEY", true},
    {"minimax", "MiniMax", "MINIMAX_API_KEY", true},
    {"zhipu", "Zhipu AI (GLM)", "ZHIPU_API_KEY", true},
    {"zhipu_coding", "Zhipu Coding (CodeGeeX)", "ZHIPU_API_KEY", true},
    {"zai", "Z.ai", "ZHIPU_API_KEY", true},
    {"zai_coding", "Z.ai Coding", "ZHIPU_API_KEY", true},
    {"moonshot", "Moonshot (Kimi)", "MOONSHOT_API_KEY", true},
    {"kimi_coding", "Kimi for Code", "KIMI_API_KEY", true},
    {"qianfan", "Baidu Qianfan", "QIANFAN_API_KEY", true},
    {"volcengine", "Volcano Engine (Doubao)", "VOLCENGINE_API_KEY", true},
    {"volcengine_coding", "Volcano Engine Coding Plan", "VOLCENGINE_API_KEY", true},
    {"bedrock", "AWS Bedrock", "AWS_ACCESS_KEY_ID", true},
    {"azure", "Azure OpenAI", "AZURE_OPENAI_API_KEY", true},
    {"codex", "OpenAI Codex", "OPENAI_API_KEY", true},
    {"claude-code", "Claude Code", "", false},
    {"qwen-code", "Qwen Code", "", false},
}};

std::string endpoint_of(std::string_view id) {
  if (id == "anthropic") return std::string(endpoints::kAnthropic);
  if (id == "veskcode") return std::string(endpoints::kVeskInfer);
  if (id == "bedrock") return std::string(endpoints::kBedrock);
  if (id == "qwen-code") return {};
  const auto defaults = provider_defaults(id);
  return defaults ? defaults->base_url : std::string();
}

}  // namespace

std::vector<ProviderInfo> builtin_providers() {
  std::vector<ProviderInfo> providers;
  providers.reserve(kRows.size());
  for (const ProviderRow& row : kRows) {
    providers.push_back(ProviderInfo{
        .id = std::string(row.id),
        .display_name = std::string(row.display_name),
        .api_key_env = std::string(row.api_key_env),
        .base_url = endpoint_of(row.id),
        .model_count = 0,
        .key_required = row.key_required,
        .auth_status = row.key_required ? AuthStatus::Missing : AuthStatus::NotRequired,
    });
  }
  return providers;
}

}  // namespace velmiros::runtime
