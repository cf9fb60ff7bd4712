// Provider names read from model texts, prefix stripping, key variables and routing checks.
#include "velmiros/kernel/agents/agent_model.hpp"

#include <gtest/gtest.h>

namespace velmiros::kernel {
namespace {

TEST(AgentModelTest, ProviderFromModelName) {
  struct Case {
    const char* model;
    // An empty provider means the text names none the kernel knows: a bare llama-3.3-70b has no
    // owner, and foo/bar shows that an unknown prefix is not taken for a provider. Kimi/k2 gives
    // moonshot, so a prefix is matched without regard to case and may map to another name.
    std::optional<std::string> provider;
  } cases[] = {
      {"gpt-4o", "openai"},
      {"llama-3.3-70b", std::nullopt},
      {"groq/llama-3.1-8b-instant", "groq"},
      {"Kimi/k2", "moonshot"},
      {"openrouter/anthropic/claude-3.5-sonnet", "openrouter"},
      {"foo/bar", std::nullopt},
      {"o3-mini", "openai"},
      {"ernie-4", "qianfan"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_from_model_name(c.model), c.provider) << c.model;
}

TEST(AgentModelTest, PrefixesKeysAndRouting) {
  EXPECT_EQ(strip_provider_prefix("groq/llama", "groq"), "llama");
  EXPECT_EQ(strip_provider_prefix("groq:llama", "groq"), "llama");
  // The prefix goes only when it is the provider's own name. Kimi is read as moonshot in the test
  // above, but it is not that word, so the whole text stays as the model name.
  EXPECT_EQ(strip_provider_prefix("Kimi/k2", "moonshot"), "Kimi/k2");
  types::KernelConfig config;
  EXPECT_EQ(api_key_env_for_provider(config, "ollama-cloud"), "OLLAMA_CLOUD_API_KEY");
  EXPECT_EQ(api_key_env_for_provider(config, "opencode-go"), "OPENCODE_GO_API_KEY");
  EXPECT_EQ(api_key_env_for_provider(config, "r\u00e9seau"), "R\u00c9SEAU_API_KEY");
  // The lower number wins, not the earlier position: FIRST_API_KEY with 1 beats the entry listed
  // before it with 2. Equal numbers, as for copilot below, leave the first listed in front.
  config.auth_profiles["openai"] = {{"b", "SECOND_API_KEY", 2}, {"a", "FIRST_API_KEY", 1}};
  EXPECT_EQ(api_key_env_for_provider(config, "openai"), "FIRST_API_KEY");
  config.provider_api_keys["openai"] = "MAPPED_API_KEY";
  EXPECT_EQ(api_key_env_for_provider(config, "openai"), "MAPPED_API_KEY");
  config.auth_profiles["copilot"] = {{"a", "GITHUB_TOKEN", 1}, {"b", "OTHER_API_KEY", 1}};
  EXPECT_EQ(api_key_env_for_provider(config, "copilot"), "GITHUB_TOKEN");
  // Only provider key variables are read: another configured name falls back to the next source.
  config.provider_api_keys["openai"] = "DATABASE_PASSWORD";
  EXPECT_EQ(api_key_env_for_provider(config, "openai"), "FIRST_API_KEY");
  // With both configured names refused, the variable is built from the provider's own name.
  config.auth_profiles["openai"] = {{"a", "AWS_SECRET_ACCESS_KEY", 1}};
  EXPECT_EQ(api_key_env_for_provider(config, "openai"), "OPENAI_API_KEY");
  config.provider_api_keys["openai"] = "lower_api_key";
  EXPECT_EQ(api_key_env_for_provider(config, "openai"), "OPENAI_API_KEY");

  runtime::ModelCatalog catalog;
  catalog.models.push_back({.id = "known", .provider = "p"});
  types::ModelRoutingConfig routing{"known", "missing", "known"};
  EXPECT_EQ(validate_routing_models(routing, catalog),
            std::vector<std::string>{"Model 'missing' not found in catalog"});
  EXPECT_EQ(find_catalog_model_for_provider(catalog, "KNOWN", "p")->id, "known");
}

}  // namespace
}  // namespace velmiros::kernel
