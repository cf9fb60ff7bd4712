// The driver factory with a counting creator of fake drivers: drivers shared by cache key,
// eviction, isolation and reconfiguration, failures not cached, and concurrent requests.
#include "velmiros/runtime/drivers/driver_factory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_llm_driver.hpp"
#include "test_env.hpp"
#include "velmiros/runtime/drivers/driver_creation.hpp"
#include "velmiros/runtime/llm/instrumenting_driver.hpp"

namespace velmiros::runtime {
namespace {

// A creator that counts what it builds and records the client it was given.
struct CountingCreator {
  std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<SharedHttpClient> last_client = std::make_shared<SharedHttpClient>();

  LlmDriverFactory::Creator creator() {
    return [built = built, last_client = last_client](
               const DriverConfig& config) -> std::expected<SharedLlmDriver, LlmError> {
      if (config.provider == "broken") return std::unexpected(LlmError::missing_api_key("Set X"));
      ++*built;
      *last_client = config.http_client;
      return std::make_shared<FakeLlmDriver>();
    };
  }
};

DriverConfig cfg(std::string provider, std::optional<std::string> base_url = "http://gw/v1",
                 std::optional<std::string> model = "m") {
  DriverConfig c;
  c.provider = std::move(provider);
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  c.api_key = "k";
  c.base_url_trusted = true;
  return c;
}

TEST(LlmDriverFactory, SharesDriversByCacheKey) {
  CountingCreator counting;
  LlmDriverFactory factory({}, std::make_shared<LlmMetricsRegistry>(), counting.creator());
  auto a = factory.get_or_create_driver(cfg("MyGw"));
  auto b = factory.get_or_create_driver(cfg("mygw", "http://gw/v1/"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto other_model = factory.get_or_create_driver(cfg("mygw", "http://gw/v1", "m2"));
  EXPECT_NE(*a, *other_model);
  EXPECT_EQ(counting.built->load(), 2);

  // The driver is the instrumenting wrapper with the lower-cased label, and was given a client
  // with the section's time-outs.
  const auto* wrapper = dynamic_cast<const InstrumentingLlmDriver*>(a->get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->provider(), "mygw");
  EXPECT_EQ((*counting.last_client)->settings().timeout, std::chrono::milliseconds(120000));
}

TEST(LlmDriverFactory, CapacityOneEvictsTheFirstConfiguration) {
  CountingCreator counting;
  LlmDriverFactory factory({.max_cached_drivers = 1}, std::make_shared<LlmMetricsRegistry>(),
                           counting.creator());
  auto first = *factory.get_or_create_driver(cfg("a"));
  factory.get_or_create_driver(cfg("b"));
  auto again = *factory.get_or_create_driver(cfg("a"));
  EXPECT_NE(first, again);
  EXPECT_EQ(counting.built->load(), 3);
}

TEST(LlmDriverFactory, IsolatedModeAndReconfigurationBuildNewDrivers) {
  CountingCreator counting;
  LlmDriverFactory factory({.driver_isolation = " ISOLATED "},
                           std::make_shared<LlmMetricsRegistry>(), counting.creator());
  EXPECT_EQ(factory.config_snapshot().driver_isolation, "isolated");
  EXPECT_NE(*factory.get_or_create_driver(cfg("a")), *factory.get_or_create_driver(cfg("a")));

  reconfigure_llm_driver_factory(factory, {.client_timeout_ms = 5000});
  EXPECT_EQ(llm_config_snapshot(factory).driver_isolation, "shared");
  auto before = *factory.get_or_create_driver(cfg("a"));
  EXPECT_EQ(before, *factory.get_or_create_driver(cfg("a")));
  EXPECT_EQ((*counting.last_client)->settings().timeout, std::chrono::milliseconds(5000));
  reconfigure_llm_driver_factory(factory, {});
  EXPECT_NE(before, *factory.get_or_create_driver(cfg("a")));
}

TEST(LlmDriverFactory, FailuresAreReturnedAndNotCached) {
  CountingCreator counting;
  LlmDriverFactory factory({}, std::make_shared<LlmMetricsRegistry>(), counting.creator());
  EXPECT_EQ(factory.get_or_create_driver(cfg("broken")).error().text(), "Missing API key: Set X");
  EXPECT_EQ(factory.get_or_create_driver(cfg("broken")).error().text(), "Missing API key: Set X");
  EXPECT_EQ(counting.built->load(), 0);
}

TEST(LlmDriverFactory, ConcurrentRequestsForOneConfigurationBuildOneDriver) {
  CountingCreator counting;
  LlmDriverFactory factory({}, std::make_shared<LlmMetricsRegistry>(), counting.creator());
  std::vector<std::future<SharedLlmDriver>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(
        std::async(std::launch::async, [&] { return *factory.get_or_create_driver(cfg("a")); }));
  }
  SharedLlmDriver first = results[0].get();
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
  EXPECT_EQ(counting.built->load(), 1);
}

TEST(CreateDriver, ConfigurationErrorsComeFirstThenTheProviderDriver) {
  // api_key is given: the plan passes and the provider's driver is built.
  EXPECT_TRUE(create_driver(cfg("github-copilot", std::nullopt), test_env({})).has_value());
  auto missing = cfg("groq", std::nullopt);
  missing.api_key.reset();
  EXPECT_EQ(create_driver(missing, test_env({})).error().kind, LlmError::Kind::MissingApiKey);
  EXPECT_TRUE(create_driver(cfg("anthropic", std::nullopt), test_env({})).has_value());
}

}  // namespace
}  // namespace velmiros::runtime
