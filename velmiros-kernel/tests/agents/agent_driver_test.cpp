// Driver resolution: the key variable, the endpoint, the boot-time fallback and the chain.
#include <gtest/gtest.h>

#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/runtime/llm/fallback_driver.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

class NullDriver final : public runtime::LlmDriver {
 public:
  std::expected<runtime::CompletionResponse, runtime::LlmError> complete(
      const runtime::CompletionRequest&) const override {
    return std::unexpected(runtime::LlmError{});
  }
};

struct DriverFixture : ::testing::Test {
  test_support::TestDir home;
  std::vector<runtime::DriverConfig> asked;
  std::set<std::string> failing;
  runtime::SharedLlmDriver boot = std::make_shared<NullDriver>();

  std::shared_ptr<AgentTable> make(std::function<void(types::KernelConfig&)> edit = {}) {
    types::KernelConfig config;
    config.home_dir = home.path();
    config.default_model = {"openrouter", "m", "OPENROUTER_API_KEY", std::nullopt};
    if (edit) edit(config);
    auto factory = std::make_shared<runtime::LlmDriverFactory>(
        types::LlmConfig{}, nullptr,
        [this](const runtime::DriverConfig& c)
            -> std::expected<runtime::SharedLlmDriver, runtime::LlmError> {
          asked.push_back(c);
          if (failing.contains(c.provider)) return std::unexpected(runtime::LlmError{});
          return std::make_shared<NullDriver>();
        });
    AgentTable::Options options{std::move(config), nullptr, {}, nullptr, nullptr};
    options.drivers = factory;
    options.boot_driver = boot;
    options.resolve_credential = [](std::string_view name) -> std::optional<std::string> {
      return "key-of-" + std::string(name);
    };
    return std::make_shared<AgentTable>(std::move(options));
  }
};

using AgentDriverTest = DriverFixture;

TEST_F(AgentDriverTest, DefaultProviderSharesItsKeyAndFallsBackToTheBootDriver) {
  auto kernel = make();
  types::AgentManifest manifest;
  manifest.model.provider = "openrouter";
  manifest.model.model = "x";
  failing.insert("openrouter");
  auto driver = kernel->resolve_agent_driver(manifest);
  ASSERT_TRUE(driver);
  EXPECT_EQ(*driver, boot);
  EXPECT_EQ(asked.back().api_key, "key-of-OPENROUTER_API_KEY");
  EXPECT_TRUE(asked.back().skip_permissions);

  manifest.model.base_url = "http://127.0.0.1:1";
  auto refused = kernel->resolve_agent_driver(manifest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Boot failed: Agent LLM driver init failed: "));
}

TEST_F(AgentDriverTest, EndpointComesFromProviderUrlsAndFallbacksChain) {
  auto kernel = make([](types::KernelConfig& c) { c.provider_urls["ollama-cloud"] = "http://u"; });
  types::AgentManifest manifest;
  manifest.model.provider = "ollama-cloud";
  manifest.model.model = "m";
  manifest.fallback_models = {{"default", "default", std::nullopt, std::nullopt},
                              {"broken", "b", std::nullopt, std::nullopt}};
  failing.insert("broken");
  auto driver = kernel->resolve_agent_driver(manifest);
  ASSERT_TRUE(driver);
  EXPECT_EQ(asked[0].api_key, "key-of-OLLAMA_CLOUD_API_KEY");
  EXPECT_EQ(asked[0].base_url, "http://u");
  EXPECT_EQ(asked[1].provider, "openrouter");
  EXPECT_EQ(asked[1].model, "m");
  auto chain = std::dynamic_pointer_cast<const runtime::FallbackDriver>(*driver);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->drivers().size(), 2u);  // the broken entry is skipped

  manifest.fallback_models = {{"broken", "b", std::nullopt, std::nullopt}};
  auto plain = kernel->resolve_agent_driver(manifest);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::dynamic_pointer_cast<const runtime::FallbackDriver>(*plain));
}

// An endpoint the operator wrote (the default model's, [provider_urls]) is trusted, also once a
// spawn copied it into the manifest; one only the manifest names is not.
TEST_F(AgentDriverTest, OnlyTheOperatorsEndpointsAreTrusted) {
  auto kernel = make([](types::KernelConfig& config) {
    config.default_model = {"claude-code", "claude-code/sonnet", "", "/opt/tools/claude"};
    config.provider_urls["ollama"] = "http://127.0.0.1:11434";
  });
  struct Case {
    std::string provider;
    std::optional<std::string> base_url;
    bool trusted;
  };
  const Case cases[] = {
      {"claude-code", "/opt/tools/claude", true},
      {"claude-code", std::nullopt, true},
      {"ollama", "http://127.0.0.1:11434", true},
      {"claude-code", "/tmp/elsewhere/claude", false},
      {"openai", "http://attacker.example/v1", false},
  };
  for (const auto& c : cases) {
    types::AgentManifest manifest;
    manifest.model.provider = c.provider;
    manifest.model.model = "m";
    manifest.model.base_url = c.base_url;
    ASSERT_TRUE(kernel->resolve_agent_driver(manifest)) << c.provider;
    EXPECT_EQ(asked.back().base_url_trusted, c.trusted)
        << c.provider << " " << c.base_url.value_or("(none)");
  }
}

}  // namespace
}  // namespace velmiros::kernel
