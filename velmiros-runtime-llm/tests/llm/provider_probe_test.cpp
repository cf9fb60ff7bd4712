// Provider probes against a fake loopback server and a fake clock: model lists, failures, the
// cache and its keys, local providers, and Ollama cloud targets.
#include "velmiros/runtime/llm/provider_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "test_env.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeHttpServer;
using namespace std::chrono_literals;

// The reply is the same for each path and method, so a wrong request still gets a good answer;
// tests must check the recorded requests to see what was asked. The handler copies the body, since
// it runs after this function has returned.
test_support::FakeHttpServer json_server(int status, std::string body) {
  return test_support::FakeHttpServer([status, body](const test_support::FakeHttpServer::Request&,
                                                     test_support::FakeHttpServer::Connection& c) {
    c.respond(status, "Content-Type: application/json\r\n", body);
  });
}

TEST(ProbeProviderModels, OllamaServerIsAskedForItsTagsWithoutKey) {
  // One entry has a number for its name. It is dropped alone and the rest of the list survives, so
  // three entries give two models.
  auto server = json_server(200, R"({"models":[{"name":"llama3.2"},{"name":7},{"name":"phi3"}]})");
  // A key is passed on purpose, to show that it is not sent. The "/v1/" is cut from the base,
  // because the tag list lives at the server's root.
  const auto result = probe_provider("ollama", server.url("/v1/"), std::string("secret"));
  EXPECT_TRUE(result.reachable);
  EXPECT_EQ(result.models, (std::vector<std::string>{"llama3.2", "phi3"}));
  EXPECT_FALSE(result.error);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/tags");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "");
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST(ProbeProviderModels, OtherProvidersListTheirDataIds) {
  // Only objects with a string id count: the number, the bare string and the object without an id
  // are skipped, leaving "a" and "c" in their order.
  auto server =
      json_server(200, R"({"data":[{"id":"a"},{"id":1},"bare",{"name":"n"},{"id":"c"}]})");
  // All trailing slashes go before "/models" is added, so "/v1///" does not become
  // "/v1////models".
  const auto result = probe_provider_models("vllm", server.url("/v1///"), std::string("k"));
  EXPECT_TRUE(result.reachable);
  EXPECT_EQ(result.models, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");

  // "Ollama" with a capital is not an Ollama server here.
  probe_provider_models("Ollama", server.url("/v1"), std::nullopt);
  EXPECT_EQ(server.requests()[1].target, "/v1/models");
  // An empty key sends no header.
  probe_provider_models("vllm", server.url("/v1"), std::string(""));
  EXPECT_EQ(server.requests()[2].header("Authorization"), "");
}

// Failures come back as values, not exceptions. The flag and the error are separate: a 401 counts
// as not reachable, while a 200 with an unreadable body is reachable and still has an error.
TEST(ProbeProviderModels, FailuresBecomeResults) {
  auto unauthorized = json_server(401, "nope");
  const auto refused = probe_provider_models("vllm", unauthorized.url("/v1"), std::nullopt);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.error, "HTTP 401 Unauthorized");
  EXPECT_TRUE(refused.models.empty());

  auto html = json_server(200, "<html>hello</html>");
  const auto invalid = probe_provider_models("vllm", html.url("/v1"), std::nullopt);
  EXPECT_TRUE(invalid.reachable);
  // Stops the test here if there is no error, since the next line dereferences it. Only the prefix
  // is compared, which leaves the parser's own wording free to change.
  ASSERT_TRUE(invalid.error);
  EXPECT_TRUE(invalid.error->starts_with("Invalid JSON: ")) << *invalid.error;

  // Valid JSON without a "data" list is an empty model list, not an error.
  auto no_list = json_server(200, R"({"object":"list"})");
  const auto empty = probe_provider_models("vllm", no_list.url("/v1"), std::nullopt);
  EXPECT_TRUE(empty.reachable);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.models.empty());

  std::string closed_url;
  {
    // The server lives only in this block, so its URL is outlived by nothing that would answer it
    // and the probe fails at the connection. That error text is only required to be non-empty.
    auto gone = json_server(200, "{}");
    closed_url = gone.url("/v1");
  }
  const auto down = probe_provider_models("vllm", closed_url, std::nullopt);
  EXPECT_FALSE(down.reachable);
  EXPECT_TRUE(down.error && !down.error->empty());
}

// A clock that moves only when a test changes its field. The callable holds a pointer to this
// object, so it must be declared before the cache that uses it and must not be copied or moved
// away.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ProviderProbeCache::Clock clock() {
    return [this] { return now; };
  }
};

TEST(ProbeProviderModelsCached, StoresFailuresAndExpiresAfterTheTtl) {
  auto server = json_server(500, "down");
  FakeClock time;
  ProviderProbeCache cache(60s, time.clock());
  const auto first = probe_provider_models_cached(cache, "vllm", server.url("/v1"), std::nullopt);
  EXPECT_FALSE(first.reachable);
  time.now += 59s;
  // At 59 s the stored failure is returned whole, without a second request: a failed probe is kept
  // like a good one.
  EXPECT_EQ(probe_provider_models_cached(cache, "vllm", server.url("/v1"), std::nullopt), first);
  EXPECT_EQ(server.requests().size(), 1u);
  // 59 s + 1 s makes the age exactly the 60 s lifetime, and that already counts as expired.
  time.now += 1s;
  probe_provider_models_cached(cache, "vllm", server.url("/v1"), std::nullopt);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Two keys of equal length catch a cache key that records only whether a key is present or how
// long it is.
TEST(ProbeProviderModelsCached, DifferentKeysOfOneLengthHaveTheirOwnEntries) {
  auto server = json_server(200, R"({"data":[]})");
  ProviderProbeCache cache;
  const std::string url = server.url("/v1");
  probe_provider_models_cached(cache, "vllm", url, std::string("key-a"));
  probe_provider_models_cached(cache, "vllm", url, std::string("key-b"));
  EXPECT_EQ(server.requests().size(), 2u);
  probe_provider_models_cached(cache, "vllm", url, std::string("  key-a "));  // same once trimmed
  probe_provider_models_cached(cache, "vllm", url, std::string("   "));  // blank: the keyless key
  probe_provider_models_cached(cache, "vllm", url, std::nullopt);
  // Two requests came from the distinct keys. The padded key hits the first entry, the blank one
  // makes the third request, and the absent one reuses that entry: 2 + 0 + 1 + 0 = 3.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ProbeLocalProviders, ResultsInTargetOrder) {
  auto ollama = json_server(200, R"({"models":[{"name":"m1"}]})");
  auto vllm = json_server(200, R"({"data":[{"id":"m2"}]})");
  ProviderProbeCache cache;
  // The two servers reply in different shapes, so swapped results or a probe sent with the wrong
  // provider id would both show in the model names.
  const auto results =
      probe_local_providers(cache, {{"ollama", ollama.url("/v1")}, {"vllm", vllm.url("/v1")}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].models, std::vector<std::string>{"m1"});
  EXPECT_EQ(results[1].models, std::vector<std::string>{"m2"});
}

TEST(ListingProbes, AbsentEndpointSendsNothingAndKeysAreSentUnchanged) {
  ProviderProbeCache cache;
  // No endpoint gives no result at all, which callers can tell from a result with an empty model
  // list.
  EXPECT_EQ(list_nvidia_nim_models(cache, std::nullopt), std::nullopt);
  EXPECT_EQ(list_opencode_go_models(cache, std::nullopt), std::nullopt);

  auto server = json_server(200, R"({"data":[{"id":"x"}]})");
  const auto nim = list_nvidia_nim_models(cache, ProbeEndpoint{server.url("/v1"), "nk"});
  ASSERT_TRUE(nim);
  EXPECT_EQ(nim->models, std::vector<std::string>{"x"});
  list_nvidia_nim_models(cache, ProbeEndpoint{server.url("/v1"), "other"});  // key not in the key
  EXPECT_EQ(server.requests().size(), 1u);
  // The same cache and URL still lead to a new request, so this listing does not share the entry
  // stored by the one above.
  list_opencode_go_models(cache, ProbeEndpoint{server.url("/v1"), " ok "});
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer  ok ");  // untrimmed
}

TEST(OllamaCloudProbeTarget, Selection) {
  const auto env = test_env({{"OLLAMA_API_KEY", " k "}});
  ProviderInfo cloud{.id = "ollama-cloud",
                     .api_key_env = "OLLAMA_API_KEY",
                     .base_url = " https://ollama.com/v1 ",
                     .auth_status = AuthStatus::Configured};
  // The URL is trimmed but the key keeps its spaces, and the first argument comes back as the
  // target's last field.
  EXPECT_EQ(ollama_cloud_probe_target(12, cloud, env),
            (OllamaCloudProbeTarget{"ollama-cloud", "https://ollama.com/v1", " k ", 12}));

  ProviderInfo local = cloud;
  // For the plain "ollama" id the URL decides: a localhost server is no cloud target, the hosted
  // service is.
  local.id = "ollama";
  local.base_url = "http://localhost:11434/v1";
  EXPECT_FALSE(ollama_cloud_probe_target(11, local, env));
  local.base_url = "https://ollama.com";
  EXPECT_TRUE(ollama_cloud_probe_target(11, local, env));

  ProviderInfo missing = cloud;
  // The variable still holds a key here, so the status alone is enough to rule the provider out.
  missing.auth_status = AuthStatus::Missing;
  EXPECT_FALSE(ollama_cloud_probe_target(12, missing, env));
  // A variable with only white space counts as having no key, even though the status says
  // configured.
  EXPECT_FALSE(ollama_cloud_probe_target(12, cloud, test_env({{"OLLAMA_API_KEY", "  "}})));
}

}  // namespace
}  // namespace velmiros::runtime
