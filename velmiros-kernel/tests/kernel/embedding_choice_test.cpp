// The boot's choice of the embedding driver over a fake environment: the configured provider
// (and no detection when it fails), the cloud variables in their order, the local servers, and
// the warning when nothing is left.
#include "velmiros/kernel/kernel/embedding_choice.hpp"

#include <gtest/gtest.h>

#include <map>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

// The lookup owns its map, so it may outlive the argument. A variable set to "" is returned as an
// empty string and not as nullopt, which the case of the empty variable relies on.
runtime::EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The transparent std::less<> lets the map be searched by string_view without building a
    // string.
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

const runtime::OpenAiEmbeddingDriver* as_openai(
    const std::shared_ptr<const runtime::EmbeddingDriver>& driver) {
  // Gives null both for a missing driver and for one of another type. The pointer is borrowed and
  // valid only while the shared driver lives.
  return dynamic_cast<const runtime::OpenAiEmbeddingDriver*>(driver.get());
}

TEST(EmbeddingChoiceTest, ProvidersAreTriedInTheirOrderWithTheirDefaultModels) {
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::string model;
    std::map<std::string, std::string, std::less<>> env;
    std::string log;           // the INFO or WARN line the choice leaves
    std::string chosen_model;  // empty: no driver
  };
  // all-MiniLM-L6-v2 is the generic name, replaced by the chosen provider's own default:
  // text-embedding-3-small for openai, nomic-embed-text for groq and ollama. A name such as
  // "my-model" is kept. The configured openai cases have an empty environment, so a missing key
  // doesn't stop the driver from being made. With "nowhere" configured, the OpenAI key is present
  // and still unused, and the result is no driver.
  const Case cases[] = {
      {"configured openai, generic model",
       "openai",
       "all-MiniLM-L6-v2",
       {},
       "Embedding driver configured from memory config",
       "text-embedding-3-small"},
      {"configured with a model of its own",
       "openai",
       "my-model",
       {},
       "Embedding driver configured from memory config",
       "my-model"},
      {"a configured provider that fails: no detection",
       "nowhere",
       "all-MiniLM-L6-v2",
       {{"OPENAI_API_KEY", "sk"}},
       "Embedding driver init failed \u2014 falling back to text search",
       ""},
      {"groq before cohere",
       std::nullopt,
       "all-MiniLM-L6-v2",
       {{"GROQ_API_KEY", "g"}, {"COHERE_API_KEY", "c"}},
       "Embedding driver auto-detected via GROQ_API_KEY",
       "nomic-embed-text"},
      {"an empty variable counts",
       std::nullopt,
       "all-MiniLM-L6-v2",
       {{"OPENAI_API_KEY", ""}},
       "Embedding driver auto-detected via OPENAI_API_KEY",
       "text-embedding-3-small"},
      {"no key: the first local server",
       std::nullopt,
       "all-MiniLM-L6-v2",
       {},
       "Embedding driver auto-detected: ollama (local)",
       "nomic-embed-text"},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    types::KernelConfig config;
    config.memory.embedding_provider = c.configured;
    config.memory.embedding_model = c.model;
    const auto driver = choose_embedding_driver(config, env_of(c.env));
    // Either level will do, since the table doesn't say which one a line has. The check stands
    // before the early `continue`, so the case without a driver must leave its line too.
    EXPECT_TRUE(logs.contains(base::LogLevel::info, c.log) ||
                logs.contains(base::LogLevel::warn, c.log))
        << c.what;
    if (c.chosen_model.empty()) {
      EXPECT_EQ(driver, nullptr) << c.what;
      continue;
    }
    // Must stop the test when it fails, as the next line dereferences the pointer. The local
    // ollama server is reached through this same driver type, so one cast serves all cases.
    ASSERT_NE(as_openai(driver), nullptr) << c.what;
    EXPECT_EQ(as_openai(driver)->model(), c.chosen_model) << c.what;
  }
}

TEST(EmbeddingChoiceTest, TheProviderAddressOverrideMatchesTheExactName) {
  types::KernelConfig config;
  config.memory.embedding_provider = "openai";
  // Differs from the configured name only in its capitals, and must therefore have no effect on
  // the address.
  config.provider_urls["OpenAI"] = "http://127.0.0.1:9/v1";
  auto driver = choose_embedding_driver(config, env_of({}));
  ASSERT_NE(as_openai(driver), nullptr);
  EXPECT_NE(as_openai(driver)->base_url(), "http://127.0.0.1:9/v1");
  // The other entry stays in the map, so the second choice also shows that the exact name is found
  // beside it.
  config.provider_urls["openai"] = "http://127.0.0.1:9/v1";
  driver = choose_embedding_driver(config, env_of({}));
  ASSERT_NE(as_openai(driver), nullptr);
  EXPECT_EQ(as_openai(driver)->base_url(), "http://127.0.0.1:9/v1");
  // A provider without a default of its own gets the same model as openai.
  EXPECT_EQ(default_embedding_model("unknown"), "text-embedding-3-small");
}

// Memory text goes where the configuration sends the provider: its [provider_urls] entry,
// else the default model's server when the default model is that provider's; with a local
// default model a key alone never sends it to a public service.
TEST(EmbeddingChoiceTest, EachProviderIsAskedAtTheAddressTheConfigurationNames) {
  struct Case {
    const char* what;
    std::string default_provider;
    // nullopt leaves the default model without an address; whether it counts as local then depends
    // on its provider, as the lmstudio and anthropic cases show.
    std::optional<std::string> default_url;
    std::map<std::string, std::string> provider_urls;
    std::optional<std::string> configured;
    std::map<std::string, std::string, std::less<>> env;
    std::string base_url;  // of the chosen driver
    std::string log;
  };
  const Case cases[] = {
      {"a local openai-protocol server as the default model",
       "openai",
       "http://127.0.0.1:8000/v1",
       {},
       std::nullopt,
       {{"OPENAI_API_KEY", "sk"}},
       "http://127.0.0.1:8000/v1",
       "Embedding driver auto-detected via OPENAI_API_KEY"},
      {"the provider's own entry before the default model's address",
       "openai",
       "http://127.0.0.1:8000/v1",
       {{"openai", "http://127.0.0.1:9000"}},
       std::nullopt,
       {{"OPENAI_API_KEY", "sk"}},
       "http://127.0.0.1:9000/v1",
       "Embedding driver auto-detected via OPENAI_API_KEY"},
      {"a configured provider at the default model's server",
       "openai",
       "http://127.0.0.1:8000/v1",
       {},
       "openai",
       {},
       "http://127.0.0.1:8000/v1",
       "Embedding driver configured from memory config"},
      {"a local default model of another provider: the key is passed over",
       "ollama",
       "http://127.0.0.1:11434/v1",
       {},
       std::nullopt,
       {{"OPENAI_API_KEY", "sk"}},
       "http://127.0.0.1:11434/v1",
       "Embedding auto-detect via OPENAI_API_KEY skipped: the default model is local and no "
       "address is configured for openai"},
      {"a local server's provider without an address is local too",
       "lmstudio",
       std::nullopt,
       {},
       std::nullopt,
       {{"GROQ_API_KEY", "g"}},
       "http://localhost:11434/v1",
       "Embedding auto-detect via GROQ_API_KEY skipped"},
      {"a remote default model: the key's provider at its own service",
       "anthropic",
       std::nullopt,
       {},
       std::nullopt,
       {{"OPENAI_API_KEY", "sk"}},
       "https://api.openai.com/v1",
       "Embedding driver auto-detected via OPENAI_API_KEY"},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    types::KernelConfig config;
    // The default model matters here only for its provider and address; the embedding model keeps
    // its default, and the test doesn't look at it.
    config.default_model.provider = c.default_provider;
    config.default_model.base_url = c.default_url;
    config.provider_urls = c.provider_urls;
    config.memory.embedding_provider = c.configured;
    const auto driver = choose_embedding_driver(config, env_of(c.env));
    // Every case must end with a driver, those that skip a key included: skipping moves on to the
    // next candidate and doesn't end the search.
    ASSERT_NE(as_openai(driver), nullptr) << c.what;
    EXPECT_EQ(as_openai(driver)->base_url(), c.base_url) << c.what;
    // Here the level is fixed: passing over a key is reported as information, not as a warning.
    EXPECT_TRUE(logs.contains(base::LogLevel::info, c.log)) << c.what;
  }
}

}  // namespace
}  // namespace velmiros::kernel
