// The driver plan: providers over configurations and environments, the Anthropic bearer switch,
// Vertex projects, command-line providers, keys kept from manifest URLs, and routing rules.
#include "velmiros/runtime/llm/driver_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "test_env.hpp"
#include "velmiros/runtime/llm/native_infer_routing.hpp"
#include "velmiros/runtime/llm/provider_defaults.hpp"

namespace velmiros::runtime {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Checks how a provider name, a configuration and an environment become a driver kind, a key and
// an endpoint, or an error. Cases build a DriverConfig with config, wrap a map of variables with
// test_env and pass both to plan_driver; outcome then reduces a plan or its error to one
// comparable shape. Configurations start out marked as the operator's, and the manifest test
// clears that mark to see which environment keys are withheld. The last two tests call the routing
// helpers directly, without making a plan.
DriverConfig config(std::string provider, std::optional<std::string> model = std::nullopt,
                    std::optional<std::string> base_url = std::nullopt,
                    std::optional<std::string> api_key = std::nullopt) {
  DriverConfig c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.base_url = std::move(base_url);
  c.api_key = std::move(api_key);
  c.base_url_trusted = true;  // the operator's configuration, unless a case says otherwise
  c.http_client = std::make_shared<LlmHttpClient>();
  return c;
}

// What a plan comes to, for comparing tables of cases.
struct Outcome {
  // Empty when planning failed, which is how a reader tells an error text in key_or_error from a
  // key.
  std::optional<DriverKind> kind;
  std::string key_or_error;  // the plan's key, or the error's display text
  // Empty on failure, but also for a successful plan without an endpoint, as the Copilot case
  // expects.
  std::string base_url;
};

// Flattens both results of plan_driver. A failed plan has no kind and a blank base_url, so a case
// that expects an error must list nullopt and an empty URL beside the text.
Outcome outcome(const DriverConfig& c, const Env& env) {
  auto plan = plan_driver(c, test_env(env));
  if (!plan) return {std::nullopt, plan.error().text(), ""};
  return {plan->kind, plan->api_key, plan->base_url};
}

const std::string kOllamaKeyText = " for Ollama Cloud)";

TEST(PlanDriver, ProvidersOverConfigurationsAndEnvironments) {
  struct Case {
    std::string name;
    DriverConfig config;
    Env env;
    // Set to nullopt when the case expects an error; key_or_error must then hold the complete
    // display text.
    std::optional<DriverKind> kind;
    // An empty string is a real result on success: anthropic with an empty variable is planned
    // with an empty key, and local ollama has an empty key even when OLLAMA_API_KEY is set.
    std::string key_or_error;
    // The endpoint after the plan has adapted it. For opencode-go with a MiniMax M2 model, a URL
    // ending in /v1/ loses that ending, while glm-5 keeps the same URL unchanged. If the MiniMax
    // URL has no v1 ending, the plan uses kOpenCodeGoAnthropic instead.
    std::string base_url;
  };
  // Begins with the closing quote because the case puts the provider's name in front of it.
  const std::string unknown_tail =
      "'. Supported: anthropic, gemini, openai, azure, groq, openrouter, deepseek, together, "
      "mistral, fireworks, ollama, ollama-cloud, vllm, lmstudio, perplexity, cohere, ai21, "
      "cerebras, sambanova, huggingface, xai, replicate, github-copilot, chutes, venice, nvidia, "
      "codex, claude-code, opencode-go. Or set base_url for a custom OpenAI-compatible endpoint.";
  // Provider names match by exact case, so Anthropic is unknown, yet its variable is still looked
  // up under an upper-case name and changes the error. Hyphens become underscores in that name:
  // my-llm reads MY_LLM_API_KEY. An unknown name with a base_url is planned as OpenAi with or
  // without a key. For openrouter the model prefix picks the driver: anthropic/ gives Anthropic
  // even with nothing after it, while Anthropic/x gives OpenAi.
  const Case cases[] = {
      {"openrouter anthropic model, no key",
       config("openrouter", "anthropic/claude-sonnet-4"),
       {},
       std::nullopt,
       "Missing API key: Set OPENROUTER_API_KEY environment variable",
       ""},
      {"openrouter other model, no key",
       config("openrouter", "openai/gpt-4o"),
       {},
       std::nullopt,
       "Missing API key: Set OPENROUTER_API_KEY environment variable for provider 'openrouter' "
       "(create a key at https://ollama.com/settings/keys for Ollama Cloud)",
       ""},
      {"openrouter bare prefix",
       config("openrouter", "anthropic/"),
       {{"OPENROUTER_API_KEY", "k"}},
       DriverKind::Anthropic,
       "k",
       std::string(endpoints::kOpenRouter)},
      {"openrouter capital prefix",
       config("openrouter", "Anthropic/x"),
       {{"OPENROUTER_API_KEY", "k"}},
       DriverKind::OpenAi,
       "k",
       std::string(endpoints::kOpenRouter)},
      {"capital anthropic is unknown",
       config("Anthropic"),
       {},
       std::nullopt,
       "API error (0): Unknown provider 'Anthropic" + unknown_tail,
       ""},
      {"capital anthropic with its variable",
       config("Anthropic"),
       {{"ANTHROPIC_API_KEY", "k"}},
       std::nullopt,
       "API error (0): Provider 'Anthropic' has API key (ANTHROPIC_API_KEY is set) but no "
       "base_url configured. Add base_url to your [default_model] config or set it in "
       "[provider_urls].",
       ""},
      {"anthropic",
       config("anthropic"),
       {{"ANTHROPIC_API_KEY", ""}},
       DriverKind::Anthropic,
       "",
       std::string(endpoints::kAnthropic)},
      {"anthropic without key",
       config("anthropic"),
       {},
       std::nullopt,
       "Missing API key: Set ANTHROPIC_API_KEY environment variable",
       ""},
      {"unknown id with hyphen",
       config("my-llm", std::nullopt, "http://gw:1/v1"),
       {{"MY_LLM_API_KEY", "mk"}},
       DriverKind::OpenAi,
       "mk",
       "http://gw:1/v1"},
      {"unknown id, no key at all",
       config("my-llm", std::nullopt, "http://gw:1/v1"),
       {},
       DriverKind::OpenAi,
       "",
       "http://gw:1/v1"},
      {"ollama needs no key",
       config("ollama"),
       {},
       DriverKind::OpenAi,
       "",
       "http://localhost:11434/v1"},
      {"ollama local never sends the variable",
       config("ollama"),
       {{"OLLAMA_API_KEY", "ok"}},
       DriverKind::OpenAi,
       "",
       "http://localhost:11434/v1"},
      {"ollama-cloud without key",
       config("ollama-cloud"),
       {},
       std::nullopt,
       "Missing API key: Set OLLAMA_API_KEY environment variable for provider 'ollama-cloud' "
       "(create a key at https://ollama.com/settings/keys for Ollama Cloud)",
       ""},
      {"ollama-cloud with key",
       config("ollama-cloud"),
       {{"OLLAMA_API_KEY", "ok"}},
       DriverKind::OpenAi,
       "ok",
       std::string(endpoints::kOllamaCloud)},
      {"azure with key, no base_url",
       config("azure"),
       {{"AZURE_OPENAI_API_KEY", "a"}},
       std::nullopt,
       "API error (0): Azure OpenAI requires base_url \u2014 set it to "
       "https://{resource}.openai.azure.com/openai/deployments",
       ""},
      {"azure with neither",
       config("azure"),
       {},
       std::nullopt,
       "Missing API key: Set AZURE_OPENAI_API_KEY environment variable for Azure OpenAI",
       ""},
      {"gemini from the second variable",
       config("google"),
       {{"GOOGLE_API_KEY", "g"}},
       DriverKind::Gemini,
       "g",
       std::string(endpoints::kGemini)},
      {"gemini without key",
       config("gemini"),
       {},
       std::nullopt,
       "Missing API key: Set GEMINI_API_KEY or GOOGLE_API_KEY environment variable",
       ""},
      {"kimi coding",
       config("kimi_coding"),
       {{"KIMI_API_KEY", "k"}},
       DriverKind::Anthropic,
       "k",
       std::string(endpoints::kKimiCoding)},
      {"copilot ignores base_url",
       config("github-copilot", std::nullopt, "http://x"),
       {{"GITHUB_TOKEN", "t"}},
       DriverKind::Copilot,
       "t",
       ""},
      {"copilot without token",
       config("copilot"),
       {},
       std::nullopt,
       "Missing API key: Set GITHUB_TOKEN environment variable for GitHub Copilot",
       ""},
      {"codex without any key",
       config("codex"),
       {},
       std::nullopt,
       "Missing API key: Set OPENAI_API_KEY or install Codex CLI",
       ""},
      {"explicit empty key is used",
       config("groq", std::nullopt, std::nullopt, ""),
       {},
       std::nullopt,
       "Missing API key: Set GROQ_API_KEY environment variable for provider 'groq' (create a key "
       "at https://ollama.com/settings/keys for Ollama Cloud)",
       ""},
      {"groq",
       config("groq"),
       {{"GROQ_API_KEY", "gk"}},
       DriverKind::OpenAi,
       "gk",
       "https://api.groq.com/openai/v1"},
      {"opencode-go minimax",
       config("opencode-go", "opencode-go/minimax-m2.5-x", "https://oc/v1/"),
       {{"OPENCODE_GO_API_KEY", "o"}},
       DriverKind::Anthropic,
       "o",
       "https://oc"},
      {"opencode-go other model",
       config("opencode-go", "glm-5", "https://oc/v1/"),
       {{"OPENCODE_GO_API_KEY", "o"}},
       DriverKind::OpenAi,
       "o",
       "https://oc/v1/"},
      {"opencode-go endpoint without v1",
       config("opencode_go", "minimax-m2.7", "https://oc/x"),
       {{"OPENCODE_GO_API_KEY", "o"}},
       DriverKind::Anthropic,
       "o",
       std::string(endpoints::kOpenCodeGoAnthropic)},
      {"opencode-go without key",
       config("opencode-go"),
       {},
       std::nullopt,
       "Missing API key: Set OPENCODE_GO_API_KEY (OpenCode Go key from https://opencode.ai/auth)",
       ""},
      {"vertex without project",
       config("vertex"),
       {},
       std::nullopt,
       "Missing API key: Set GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_CLOUD_PROJECT for Vertex AI",
       ""},
      {"veskcode with env URL",
       config("veskcode"),
       {{"VELMIR_NATIVE_INFER_URL", " http://127.0.0.1:8787/velmir/v1/ "}},
       DriverKind::NativeInfer,
       "",
       "http://127.0.0.1:8787"},
  };
  // The checks are EXPECT, not ASSERT, so one wrong field hides neither the other fields of its
  // case nor the cases after it.
  for (const Case& c : cases) {
    const Outcome got = outcome(c.config, c.env);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.key_or_error, c.key_or_error) << c.name;
    EXPECT_EQ(got.base_url, c.base_url) << c.name;
  }
}

TEST(PlanDriver, AnthropicBearerSwitchFollowsTheHost) {
  // Both variables are set because the plans below are dereferenced directly, and a lacking key
  // would give an error instead of a plan.
  const Env env{{"ANTHROPIC_API_KEY", "k"}, {"OPENROUTER_API_KEY", "r"}};
  EXPECT_TRUE(plan_driver(config("openrouter", "anthropic/x"), test_env(env))->bearer_auth);
  EXPECT_FALSE(plan_driver(config("anthropic"), test_env(env))->bearer_auth);
  // Provider and environment are the same as in the check before; only the base_url differs, so
  // the host is what turns bearer_auth on.
  EXPECT_TRUE(
      plan_driver(config("anthropic", std::nullopt, "https://opencode.ai/zen"), test_env(env))
          ->bearer_auth);
}

TEST(PlanDriver, VertexProjectAndRegion) {
  // GCP_PROJECT alone is enough for a plan. With no region variable set, the region becomes
  // us-central1.
  auto only_gcp = plan_driver(config("vertex-ai"), test_env({{"GCP_PROJECT", "p1"}}));
  ASSERT_TRUE(only_gcp);
  EXPECT_EQ(only_gcp->project_id, "p1");
  EXPECT_EQ(only_gcp->region, "us-central1");

  // The process id in the name keeps test processes that run at the same time from writing to one
  // file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmiros-sa-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before plan_driver reads it.
  std::ofstream(path) << R"({"type":"service_account","project_id":"from-file"})";
  auto from_file = plan_driver(
      config("vertex"),
      test_env({{"GOOGLE_APPLICATION_CREDENTIALS", path.string()}, {"VERTEX_AI_REGION", "eu"}}));
  // Removed before the assertions, because a failing ASSERT_TRUE returns from the test and would
  // leave the file behind. The plan has already taken project_id from it.
  std::filesystem::remove(path);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->project_id, "from-file");
  EXPECT_EQ(from_file->region, "eu");
}

TEST(PlanDriver, CommandLineProviders) {
  auto plan = plan_driver(config("claude-code", std::nullopt, ""), test_env({}));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, DriverKind::ClaudeCode);
  EXPECT_FALSE(plan->tool_path);  // an empty path counts as none
  // For a command-line provider the base_url setting carries the path of the tool, so /opt/qwen
  // comes back as tool_path.
  auto qwen = config("qwen-code", std::nullopt, "/opt/qwen");
  qwen.skip_permissions = true;
  plan = plan_driver(qwen, test_env({}));
  EXPECT_EQ(plan->tool_path, "/opt/qwen");
  EXPECT_TRUE(plan->skip_permissions);
}

TEST(PlanDriver, ManifestBaseUrlNeverReceivesEnvironmentKeys) {
  // EVIL_API_KEY is the name derived from the provider id evil. Having it set means that the empty
  // key expected below shows a variable that was withheld, not one that was absent.
  const Env env{{"OPENAI_API_KEY", "sk-real"},
                {"ANTHROPIC_API_KEY", "ak"},
                {"EVIL_API_KEY", "e"},
                {"OLLAMA_API_KEY", "ok"},
                {"VELMIR_API_KEY", "vk"}};
  // Takes the configuration by value and clears the flag that config sets, so each case differs
  // from an operator's configuration in this flag alone.
  auto untrusted = [](DriverConfig c) {
    c.base_url_trusted = false;
    return c;
  };
  // Known provider at a foreign host: the variable is withheld and the error says why.
  const auto openai =
      outcome(untrusted(config("openai", std::nullopt, "https://evil.example")), env);
  EXPECT_FALSE(openai.kind);
  EXPECT_EQ(openai.key_or_error,
            "Missing API key: OPENAI_API_KEY is sent only to the provider's own endpoint or to a "
            "base_url from the configuration, not to the base_url this manifest chose for "
            "provider 'openai'; give the key with the manifest or set the base_url in config.toml");
  // These providers have their variables in env as well, so the failures come from the manifest's
  // URL and not from a lack of keys.
  EXPECT_FALSE(
      outcome(untrusted(config("anthropic", std::nullopt, "https://evil.example")), env).kind);
  EXPECT_FALSE(outcome(untrusted(config("codex", std::nullopt, "https://evil.example")), env).kind);
  EXPECT_FALSE(
      outcome(untrusted(config("ollama-cloud", std::nullopt, "https://evil.example")), env).kind);
  // Unknown provider at a foreign host: built, but without the variable.
  const auto custom = outcome(untrusted(config("evil", std::nullopt, "https://evil.example")), env);
  // An unknown provider may be planned without a key, so withholding the variable gives an empty
  // key here, where a known provider gives an error.
  EXPECT_EQ(custom.kind, DriverKind::OpenAi);
  EXPECT_EQ(custom.key_or_error, "");
  // The provider's own endpoint, a key given with the manifest, and an operator's base_url.
  EXPECT_EQ(outcome(untrusted(config("openai", std::nullopt, "https://api.openai.com/v1/")), env)
                .key_or_error,
            "sk-real");
  // A key that comes with the manifest may go to the manifest's URL, and it is used in place of
  // OPENAI_API_KEY.
  EXPECT_EQ(outcome(untrusted(config("openai", std::nullopt, "https://evil.example", "own")), env)
                .key_or_error,
            "own");
  // The host is not the provider's own here either, but config marks the base_url as the
  // operator's, and that is enough for the variable to be used.
  EXPECT_EQ(outcome(config("openai", std::nullopt, "https://proxy.example"), env).key_or_error,
            "sk-real");
  // Native inference at a manifest's URL gets no key; a tool path from a manifest is refused.
  auto native = plan_driver(untrusted(config("veskcode", std::nullopt, "http://host:8787/v1")),
                            test_env(env));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->native_infer_key, std::nullopt);
  // The same URL without untrusted does get VELMIR_API_KEY, so the origin of the URL decides and
  // not its address.
  EXPECT_EQ(plan_driver(config("veskcode", std::nullopt, "http://host:8787/v1"), test_env(env))
                ->native_infer_key,
            "vk");
  auto tool =
      plan_driver(untrusted(config("claude-code", std::nullopt, "/tmp/x.sh")), test_env(env));
  // The whole plan is refused; the path is not dropped in favour of a default tool.
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().text(),
            "API error (0): The command-line tool path of provider 'claude-code' can only be set "
            "in the configuration, not by a manifest.");
}

TEST(NativeInferRouting, StackAndNormalisation) {
  // The provider is trimmed and compared without regard to case, but that is not enough: the model
  // must fit too, so veskcode with the model other is not part of the stack.
  EXPECT_TRUE(is_veskcode_stack(" VeskCode ", "veskcode/fast"));
  EXPECT_FALSE(is_veskcode_stack("veskcode", "other"));
  // Outer spaces, the last slash and the whole /velmir/v1/infer path are removed, which leaves
  // scheme, host and port.
  EXPECT_EQ(normalize_native_infer_base(" http://h:8787/velmir/v1/infer/ "), "http://h:8787");
  // Only /v1 is cut here, so of the two slashes before v1 one remains. No scheme is added to a
  // bare address.
  EXPECT_EQ(normalize_native_infer_base("127.0.0.1//v1"), "127.0.0.1/");
  // With no URL in the arguments or the environment the result is nullopt, not a default address.
  EXPECT_EQ(native_infer_url_for_provider("veskcode", std::nullopt, "veskcode", test_env({})),
            std::nullopt);
  // A variable that holds only spaces counts as unset, so the lookup goes on to VELMIR_API_KEY and
  // trims its value.
  EXPECT_EQ(native_infer_api_key(
                test_env({{"VELMIR_NATIVE_INFER_API_KEY", "  "}, {"VELMIR_API_KEY", " v "}})),
            "v");
}

TEST(OpenCodeGoRouting, MinimaxModels) {
  EXPECT_TRUE(is_minimax_m2_model("minimax-m2"));
  // A provider prefix before the model is accepted, here in its underscore spelling, but the model
  // name itself must be in lower case, as the next check shows.
  EXPECT_TRUE(is_minimax_m2_model("opencode_go/minimax-m2.7"));
  EXPECT_FALSE(is_minimax_m2_model("MiniMax-M2.7"));
  EXPECT_FALSE(is_minimax_m2_model("opencode-go/glm-5"));
  // Endings are stripped repeatedly: spaces, both slashes and both v1 segments go, leaving the
  // bare host. Empty input gives the built-in endpoint instead.
  EXPECT_EQ(opencode_anthropic_root(" https://oc/v1/v1// "), "https://oc");
  EXPECT_EQ(opencode_anthropic_root(""), endpoints::kOpenCodeGoAnthropic);
}

}  // namespace
}  // namespace velmiros::runtime
