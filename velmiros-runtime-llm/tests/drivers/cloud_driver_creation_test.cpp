// Cloud driver creation: each provider gets its driver, which talks to its configured endpoint on
// the fake provider server.
#include <gtest/gtest.h>

#include "driver_test_support.hpp"
#include "test_env.hpp"
#include "velmiros/runtime/drivers/anthropic.hpp"
#include "velmiros/runtime/drivers/copilot.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/drivers/gemini.hpp"
#include "velmiros/runtime/drivers/openai.hpp"
#include "velmiros/runtime/drivers/vertex.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeProviderServer;
using test_support::ScriptedReply;

// Each row pairs a provider name with a check of the driver's dynamic type. The lambdas capture
// nothing, so they convert to plain function pointers, and dynamic_cast yields null for a driver
// of another type. openai and groq share one driver class.
TEST(CloudDriverCreation, EachCloudProviderGetsItsDriver) {
  struct Case {
    std::string provider;
    bool (*is_kind)(const LlmDriver&);
  };
  const Case cases[] = {
      {"openai",
       [](const LlmDriver& d) { return dynamic_cast<const OpenAiDriver*>(&d) != nullptr; }},
      {"groq", [](const LlmDriver& d) { return dynamic_cast<const OpenAiDriver*>(&d) != nullptr; }},
      {"anthropic",
       [](const LlmDriver& d) { return dynamic_cast<const AnthropicDriver*>(&d) != nullptr; }},
      {"gemini",
       [](const LlmDriver& d) { return dynamic_cast<const GeminiDriver*>(&d) != nullptr; }},
      {"vertex-ai",
       [](const LlmDriver& d) { return dynamic_cast<const VertexDriver*>(&d) != nullptr; }},
      {"github-copilot",
       [](const LlmDriver& d) { return dynamic_cast<const CopilotDriver*>(&d) != nullptr; }},
  };
  for (const auto& c : cases) {
    DriverConfig config{.provider = c.provider, .api_key = "k"};
    // Every row gets the same key and the same small environment, passed as an argument, so one
    // call fits all providers.
    auto driver = create_driver(config, test_env({{"GOOGLE_CLOUD_PROJECT", "p"}}));
    // The check has to stop the test, because the next line dereferences first the result and then
    // the driver pointer inside it.
    ASSERT_TRUE(driver.has_value()) << c.provider << ": " << driver.error().text();
    EXPECT_TRUE(c.is_kind(**driver)) << c.provider;
  }
}

TEST(CloudDriverCreation, ACreatedDriverTalksToItsConfiguredEndpoint) {
  FakeProviderServer server;
  // The answer is queued before the request is made, so it is ready when the driver calls.
  server.enqueue(ScriptedReply::of_text("hello from the fake"));
  // The driver learns the fake server's address only from base_url, so a reply with the queued
  // text proves that the configured endpoint was used.
  DriverConfig config{.provider = "anthropic",
                      .api_key = "ak",
                      .base_url = server.base_url(),
                      .http_client = testing::test_client(),
                      .base_url_trusted = true};
  auto driver = create_driver(config, test_env({}));
  ASSERT_TRUE(driver.has_value()) << driver.error().text();
  auto response = (*driver)->complete(testing::user_request("claude-x", "hi"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(completion_text(*response), "hello from the fake");
  // at(0) throws if the server recorded no request. The configured key must arrive in the
  // x-api-key header.
  EXPECT_EQ(server.requests().at(0).header("x-api-key"), "ak");
}

}  // namespace
}  // namespace velmiros::runtime
