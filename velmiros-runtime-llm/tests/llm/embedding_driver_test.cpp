// Embedding drivers: the base URL, unknown providers, the external-data warning, keys, and the
// OpenAI driver's requests and failures against a fake loopback server.
#include "velmiros/runtime/llm/embedding_driver.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeHttpServer;

// Checks how an embedding driver gets its base URL and key, and what it sends and reports once it
// is used. The creation tests call create_embedding_driver and inspect the driver, its error or
// the log without sending a request. The request tests start a fake server with reply, point a
// driver at it with driver_at, and then compare the recorded requests with the vectors or errors
// that came back. The last test builds drivers directly, because it needs to choose the retry
// time.
SharedHttpClient client() {
  return std::make_shared<LlmHttpClient>();
}

// Gives the same answer to each request. The handler captures status and body by value because it
// runs after this function has returned.
test_support::FakeHttpServer reply(int status, std::string body) {
  return test_support::FakeHttpServer([status, body](const test_support::FakeHttpServer::Request&,
                                                     test_support::FakeHttpServer::Connection& c) {
    c.respond(status, "Content-Type: application/json\r\n", body);
  });
}

// Passes the server's own URL as the override, so requests stay on the loopback server. With the
// default empty key_env no Authorization header is sent.
std::shared_ptr<OpenAiEmbeddingDriver> driver_at(const test_support::FakeHttpServer& server,
                                                 std::string key_env = "",
                                                 const EnvLookup& env = test_env({})) {
  auto driver = create_embedding_driver("vllm", "nomic-embed-text", key_env, server.url("/v1"),
                                        client(), env);
  EXPECT_TRUE(driver);
  return *driver;
}

TEST(CreateEmbeddingDriver, BaseUrlChoice) {
  const auto env = test_env({});
  struct Case {
    std::string_view provider;
    std::optional<std::string> override_url;
    std::string_view base_url;
  };
  // For ollama, trailing slashes are dropped and /v1 is added unless it is already there, so port
  // 11434 followed by two slashes and the same port followed by /v1/ give one result. The URL of
  // an unknown provider only loses its slashes. An empty override counts as none.
  const Case cases[] = {
      {"ollama", "http://127.0.0.1:11434//", "http://127.0.0.1:11434/v1"},
      {"ollama", "http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1"},
      {"my-embedder", "http://127.0.0.1:9000/api//", "http://127.0.0.1:9000/api"},
      {"openai", std::nullopt, "https://api.openai.com/v1"},
      {"openai", std::string(""), "https://api.openai.com/v1"},
      {"lmstudio", std::nullopt, "http://localhost:1234/v1"},
      {"ollama_cloud", std::nullopt, "https://ollama.com/v1"},
  };
  for (const auto& c : cases) {
    auto driver = create_embedding_driver(c.provider, "m", "", c.override_url, client(), env);
    ASSERT_TRUE(driver) << c.provider;
    EXPECT_EQ((*driver)->base_url(), c.base_url) << c.provider;
  }
}

TEST(CreateEmbeddingDriver, UnknownProviderWithoutOverrideIsRefused) {
  // Names match by exact case, so OpenAI is unknown. A name that looks like a host is not used as
  // an address either.
  for (std::string_view provider : {"evil.example.com", "OpenAI"}) {
    auto driver = create_embedding_driver(provider, "m", "", std::nullopt, client(), test_env({}));
    ASSERT_FALSE(driver) << provider;
    EXPECT_EQ(driver.error().text(),
              "API error (status 0): Unknown embedding provider '" + std::string(provider) +
                  "'. Set its base URL in [provider_urls] to use an OpenAI-compatible endpoint.");
  }
}

TEST(CreateEmbeddingDriver, ExternalDataWarning) {
  base::LogCapture capture;
  // This check has to come first: both calls share one capture, and a warning recorded by the
  // second would still be found afterwards.
  create_embedding_driver("ollama", "m", "", std::nullopt, client(), test_env({}));
  EXPECT_FALSE(capture.contains(base::LogLevel::warn, "leave this machine"));
  // The upper-case host does not count as this machine, so the warning appears although the
  // default ollama URL gave none.
  create_embedding_driver("ollama", "m", "", "http://LOCALHOST:11434", client(), test_env({}));
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "leave this machine"));
}

TEST(CreateEmbeddingDriver, KeyFromTheNamedVariableAndTheOllamaRule) {
  const auto env = test_env(
      {{"OLLAMA_API_KEY", "cloud-key"}, {"MY_KEY", "mine"}, {"LOCAL_MARKER", "ollama-local"}});
  auto key_of = [&](std::string_view provider, std::string_view key_env,
                    std::optional<std::string> url) {
    return (*create_embedding_driver(provider, "m", key_env, url, client(), env))->sends_key();
  };
  EXPECT_FALSE(key_of("openai", "", std::nullopt));
  EXPECT_FALSE(key_of("openai", "UNSET", std::nullopt));
  EXPECT_TRUE(key_of("openai", "MY_KEY", std::nullopt));
  // The variable is set, but its value ollama-local is not sent as a key.
  EXPECT_FALSE(key_of("ollama", "LOCAL_MARKER", std::nullopt));
  // This provider finds OLLAMA_API_KEY without being given its name, whereas openai with an empty
  // name sends no key.
  EXPECT_TRUE(key_of("ollama-cloud", "", std::nullopt));
  // Even when it is named outright, OLLAMA_API_KEY is not used for ollama at a localhost URL.
  EXPECT_FALSE(key_of("ollama", "OLLAMA_API_KEY", "http://localhost:11434/v1"));
  EXPECT_FALSE(key_of("ollama", "", "https://gpu.example.com"));  // never OLLAMA_API_KEY
  EXPECT_TRUE(key_of("ollama", "MY_KEY", "https://gpu.example.com"));
}

TEST(OpenAiEmbeddingDriver, SendsOneRequestAndReadsVectorsInOrder) {
  // Two of the entries have no index, so the vectors keep the order of the data array. The answer
  // holds three vectors for two texts, and the caller gets all three.
  auto server = reply(200, R"({"object":"list","data":[{"index":0,"embedding":[0.5,1]},
    {"embedding":[2,3.25]},{"embedding":[4]}],"usage":{"total_tokens":3}})");
  auto driver = driver_at(server, "MY_KEY", test_env({{"MY_KEY", "k1"}}));
  // Known before any request is made, so it does not come from the server, whose vectors hold one
  // or two numbers.
  EXPECT_EQ(driver->dimensions(), 768u);

  auto vectors = driver->embed({"a", "b"});
  ASSERT_TRUE(vectors) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 3u);
  // Exact comparison works because 2 and 3.25 have exact binary forms.
  EXPECT_EQ((*vectors)[1], (Embedding{2.0f, 3.25f}));
  // Sends a list of one text and returns the first vector of the answer, ignoring the others. This
  // is the second request, whose body is checked last.
  auto one = driver->embed_one("a");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Embedding{0.5f, 1.0f}));

  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/embeddings");
  EXPECT_EQ(request.body, R"({"model":"nomic-embed-text","input":["a","b"]})");
  EXPECT_EQ(request.header("Authorization"), "Bearer k1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests()[1].body, R"({"model":"nomic-embed-text","input":["a"]})");
}

TEST(OpenAiEmbeddingDriver, EmptyListSendsNothing) {
  auto server = reply(200, R"({"data":[]})");
  auto driver = driver_at(server);
  auto vectors = driver->embed({});
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->empty());
  // Must be checked before embed_one below, which does reach the server.
  EXPECT_TRUE(server.requests().empty());
  // An answer without vectors is an error for embed_one, which has to return one.
  EXPECT_EQ(driver->embed_one("x").error().text(), "Parse error: Empty embedding response");
  EXPECT_EQ(server.requests().front().header("Authorization"), "");
}

TEST(OpenAiEmbeddingDriver, Failures) {
  // The body is well formed and 201 is a success status in HTTP, but the driver still reports an
  // Api error.
  auto created = reply(201, R"({"data":[]})");
  EXPECT_EQ(driver_at(created)->embed({"x"}).error().kind, EmbeddingError::Kind::Api);
  auto broken = reply(500, "server broke");
  EXPECT_EQ(driver_at(broken)->embed({"x"}).error().text(), "API error (status 500): server broke");
  auto no_data = reply(200, R"({"embeddings":[]})");
  EXPECT_EQ(driver_at(no_data)->embed({"x"}).error().kind, EmbeddingError::Kind::Parse);

  auto fine = reply(200, R"({"data":[]})");
  // A line break cannot be part of a header value, so this key fails as an Http error before
  // anything is sent, which the empty request list confirms.
  auto bad_key = create_embedding_driver("vllm", "m", "K", fine.url("/v1"), client(),
                                         test_env({{"K", "line\nbreak"}}));
  EXPECT_EQ((*bad_key)->embed({"x"}).error().kind, EmbeddingError::Kind::Http);
  EXPECT_TRUE(fine.requests().empty());
}

// An endpoint that could not be reached is not asked again until its retry time has passed;
// an endpoint that answered, even with an error, is asked every time.
TEST(OpenAiEmbeddingDriver, UnreachableEndpointIsNotAskedAgainAtOnce) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const auto at = [](std::string url, milliseconds retry) {
    return std::make_shared<OpenAiEmbeddingDriver>(
        EmbeddingConfig{"vllm", "nomic-embed-text", "", std::move(url), retry}, client());
  };
  // Nothing is expected to listen on a port that was just found free, so connecting fails without
  // an HTTP answer.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/v1";
  struct Case {
    const char* what;
    milliseconds retry;
    bool held_back;
  };
  for (const auto& c : {Case{"held back for an hour", hours(1), true},
                        Case{"asked again at once", milliseconds(0), false}}) {
    SCOPED_TRACE(c.what);
    // Both cases use the same URL, and the first call of the second case must not be held back, so
    // the waiting time belongs to one driver and not to the address.
    auto driver = at(refused, c.retry);
    const auto first = driver->embed_one("a");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, EmbeddingError::Kind::Http);
    EXPECT_FALSE(first.error().message.starts_with("not asked again yet"));
    const auto second = driver->embed_one("b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, EmbeddingError::Kind::Http);
    // With a retry time of zero the wait is already over, so the second call tries again and
    // reports a plain connection error.
    EXPECT_EQ(second.error().message.starts_with("not asked again yet, "), c.held_back)
        << second.error().message;
    if (c.held_back) {
      // The held-back error ends with the first failure's message, so the cause stays visible
      // while no new attempt is made.
      EXPECT_TRUE(second.error().message.ends_with(first.error().message));
    }
  }

  auto broken = reply(500, "server broke");
  // Uses the same hour as the held-back case, so the two recorded requests show that a 500 answer
  // does not start the wait.
  auto driver = at(broken.url("/v1"), hours(1));
  EXPECT_EQ(driver->embed({"x"}).error().kind, EmbeddingError::Kind::Api);
  EXPECT_EQ(driver->embed({"y"}).error().kind, EmbeddingError::Kind::Api);
  EXPECT_EQ(broken.requests().size(), 2u);
}

}  // namespace
}  // namespace velmiros::runtime
