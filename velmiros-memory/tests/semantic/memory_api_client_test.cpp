// The memory service client against a fixed loopback service: base URLs, the token and where it
// travels, health, store and search replies, and an unreachable service.
#include "velmiros/memory/semantic/memory_api_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;

// A service that answers every request with one fixed status and body.
struct FixedService {
  // The handler captures status and body by value because it runs for later requests, when the
  // constructor's parameters are gone.
  explicit FixedService(int status, std::string body = "")
      : server([status, body](const test_support::FakeHttpServer::Request&,
                              test_support::FakeHttpServer::Connection& c) {
          c.respond(status, "Content-Type: application/json\r\n", body);
        }) {}
  test_support::FakeHttpServer server;
};

// The result is dereferenced even after a failed expectation, so this helper is for URLs that
// `create` accepts. With the default environment no variable is set, whatever name is asked for.
std::shared_ptr<MemoryApiClient> client_for(const std::string& url,
                                            const std::string& env_name = "",
                                            const base::EnvMap& env = base::EnvMap()) {
  auto client = MemoryApiClient::create(url, env_name, env);
  EXPECT_TRUE(client);
  return *client;
}

const base::EnvMap kTokenEnv(base::EnvMap::Values{{"MEMORY_TOKEN", "s3cret"}});

TEST(MemoryApiClientTest, TrailingSlashesAreDroppedAndHealthNeverCarriesTheToken) {
  FixedService service(200, R"({"status":"ok","version":"9"})");
  // The token is configured here on purpose: its absence from the health request below then shows
  // a decision of the client, not a lack of a token.
  auto client = client_for(service.server.url("///"), "MEMORY_TOKEN", kTokenEnv);
  EXPECT_EQ(client->base_url(), service.server.url(""));
  ASSERT_TRUE(client->check_health());
  // The service answers every path alike; only the request this sends is looked at.
  (void)client->store_memory({.content = "x"});
  auto requests = service.server.requests();
  // The store's result is ignored because the health body has no `id`; the request itself still
  // reaches the server, which makes two.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  EXPECT_EQ(requests[0].header("User-Agent"), "velmiros-memory/0.4");
  EXPECT_EQ(requests[1].target, "/memory/store");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST(MemoryApiClientTest, TokenVariableIsReadOnceAndAMissingOneIsReported) {
  FixedService service(200, R"({"id":"m1"})");
  {
    // The inner block ends this capture before the next one starts, so the record count further
    // down covers the second client alone.
    base::LogCapture capture;
    auto client = client_for(service.server.url(""), "");
    ASSERT_TRUE(client->store_memory({.content = "x"}));
    EXPECT_FALSE(capture.contains(base::LogLevel::warn, ""));
  }
  base::LogCapture capture;
  auto client = client_for(service.server.url(""), "NOT_SET_ANYWHERE");
  // A variable that is not set does not stop the store: the client warns with the variable's name
  // and sends the request without a token.
  ASSERT_TRUE(client->store_memory({.content = "x"}));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);  // the warning, then the store's debug line
  EXPECT_EQ(records[0].level, base::LogLevel::warn);
  EXPECT_EQ(records[0].message, "Memory API token env var not set");
  EXPECT_EQ(records[0].target, "velmiros_memory::http_client");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "env");
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "NOT_SET_ANYWHERE");
  // Both clients talked to the same service, so this loop covers the requests of each.
  for (const auto& request : service.server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "");
  }
}

TEST(MemoryApiClientTest, HealthReplies) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The status word is compared with case: "OK" is refused and reported as a 503 although HTTP
  // said 200. A 204 passes the status check and fails on its empty body instead. In the last row,
  // column 14 is the length of the body, where the parser noticed that `status` had not come.
  for (const auto& c : std::vector<Case>{
           {200, R"({"status":"OK"})", "API error (status 503): memory-api status: OK"},
           {204, "", "Parse error: EOF while parsing a value at line 1 column 0"},
           {500, "down", "API error (status 500): down"},
           {200, R"({"state":"ok"})", "Parse error: missing field `status` at line 1 column 14"},
       }) {
    SCOPED_TRACE(c.body);
    FixedService service(c.status, c.body);
    auto health = client_for(service.server.url(""))->check_health();
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().text(), c.error);
  }
}

TEST(MemoryApiClientTest, StoreAcceptsOnly200And201) {
  {
    // A 202 is a success in HTTP terms, but the client refuses it, with the body as the error
    // text.
    FixedService service(202, "queued");
    auto stored = client_for(service.server.url(""))->store_memory({.content = "x"});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, MemoryApiError::Kind::Api);
    EXPECT_EQ(stored.error().text(), "API error (status 202): queued");
  }
  // The id is kept as the JSON value it came as, so the number 17 does not turn into a string; a
  // reply without a deduplication mark reads as false.
  FixedService service(201, R"({"id":17})");
  auto stored = client_for(service.server.url(""))->store_memory({.content = "x"});
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->id, json(17));
  EXPECT_FALSE(stored->deduplicated);
}

TEST(MemoryApiClientTest, RequestBodiesLeaveOutWhatIsNotGiven) {
  // Stores and searches need different reply shapes to succeed, so this server answers by path
  // instead of using `FixedService`.
  test_support::FakeHttpServer server([](const test_support::FakeHttpServer::Request& request,
                                         test_support::FakeHttpServer::Connection& c) {
    c.respond(200, "",
              request.target == "/memory/store" ? R"({"id":"a"})" : R"({"results":[],"count":0})");
  });
  auto client = client_for(server.url(""));
  ASSERT_TRUE(client->store_memory({.content = "only"}));
  ASSERT_TRUE(client->search_memories("q", 5, std::nullopt));
  ASSERT_TRUE(client->store_memory({.content = "all",
                                    .category = "episodic",
                                    .agent_id = "a-1",
                                    .source = "userprovided",
                                    .importance = 10,
                                    .tags = std::vector<std::string>{"t"}}));
  ASSERT_TRUE(client->search_memories("q", 3, "facts", "a-1"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Bodies are compared as text, which pins the member order as well as the names. A plain
  // `nlohmann::json` object sorts its keys and would put "category" before "content".
  EXPECT_EQ(requests[0].body, R"({"content":"only"})");
  EXPECT_EQ(requests[1].body, R"({"query":"q","limit":5})");
  EXPECT_EQ(requests[2].body,
            R"({"content":"all","category":"episodic","agentId":"a-1","source":"userprovided",)"
            R"("importance":10,"tags":["t"]})");
  EXPECT_EQ(requests[3].body, R"({"query":"q","limit":3,"category":"facts","agentId":"a-1"})");
}

TEST(MemoryApiClientTest, SearchReplies) {
  {
    // Search is stricter than store: 201 is accepted there and is an API error here, even with a
    // well-formed body.
    FixedService service(201, R"({"results":[],"count":0})");
    EXPECT_EQ(client_for(service.server.url(""))->search_memories("q", 1, {}).error().kind,
              MemoryApiError::Kind::Api);
  }
  // In turn: no count, a negative count, and a result without content. Each one fails the whole
  // reply as a parse error, not just the bad entry.
  for (std::string body : {R"({"results":[]})", R"({"results":[],"count":-1})",
                           R"({"results":[{"id":1}],"count":1})"}) {
    FixedService service(200, body);
    auto found = client_for(service.server.url(""))->search_memories("q", 1, {});
    ASSERT_FALSE(found) << body;
    EXPECT_EQ(found.error().kind, MemoryApiError::Kind::Parse) << body;
  }
  // Count says 9 while two results follow, and the reply is still accepted. Unknown members are
  // skipped, a null category reads as none, an absent score as 0.0, and the creation time keeps
  // its half millisecond.
  FixedService service(200, R"({"extra":true,"count":9,"results":[
      {"id":"r1","content":"first","other":[1],"createdAt":1700000000000.5,"category":null},
      {"id":2,"content":"second","score":0.75,"category":"facts","agentId":"a"}]})");
  auto found = client_for(service.server.url(""))->search_memories("q", 2, {});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, json("r1"));
  EXPECT_EQ((*found)[0].score, 0.0);
  EXPECT_EQ((*found)[0].category, std::nullopt);
  EXPECT_EQ((*found)[0].created_at, 1700000000000.5);
  EXPECT_EQ((*found)[1].category, "facts");
  EXPECT_EQ((*found)[1].score, 0.75);
  EXPECT_EQ((*found)[1].agent_id, "a");
}

TEST(MemoryApiClientTest, TokenNeverTravelsInTheClearToAnotherHost) {
  base::LogCapture capture;
  // Creating the client succeeds with a warning; the refusal comes with each request. The
  // `.invalid` domain is reserved and does not resolve, so the exact error text below also shows
  // that the refusal came before a connection was tried.
  auto client = client_for("http://memory.example.invalid/", "MEMORY_TOKEN", kTokenEnv);
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "plain HTTP"));
  auto stored = client->store_memory({.content = "x"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(),
            "HTTP error: refusing to send the memory API token over plain HTTP to a non-loopback "
            "host");
  EXPECT_EQ(client->search_memories("q", 1, {}).error().text(), stored.error().text());
  for (const auto& record : capture.records()) {
    for (const auto& field : record.fields) {
      if (auto* text = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(text->find("s3cret"), std::string::npos);
      }
    }
  }

  // A line break inside the token would end the Authorization header and start another one. The
  // store has to fail before anything is sent, hence the check that the server saw no request.
  base::EnvMap broken(base::EnvMap::Values{{"MEMORY_TOKEN", "a\r\nX-Injected: 1"}});
  FixedService service(200, R"({"id":1})");
  auto injected = client_for(service.server.url(""), "MEMORY_TOKEN", broken);
  EXPECT_EQ(injected->store_memory({.content = "x"}).error().kind, MemoryApiError::Kind::Http);
  EXPECT_TRUE(service.server.requests().empty());
}

TEST(MemoryApiClientTest, LoopbackUrls) {
  for (const char* url : {"http://127.0.0.1:8080", "http://127.9.9.9", "http://localhost/x",
                          "http://LOCALHOST:1", "http://[::1]:80/"}) {
    EXPECT_TRUE(is_loopback_url(url)) << url;
  }
  // The last URL is a host name that merely begins with a loopback address, so a prefix comparison
  // would wrongly accept it. Text that is no URL answers false instead of failing.
  for (const char* url : {"http://10.0.0.1", "http://example.com", "http://[::2]", "not a url",
                          "http://127.0.0.1.example.com"}) {
    EXPECT_FALSE(is_loopback_url(url)) << url;
  }
}

TEST(MemoryApiClientTest, UnreachableServiceIsAnHttpError) {
  // The block starts a server just to learn a port that was free, then destroys it, so the
  // connection below finds nobody listening there.
  int port;
  {
    FixedService closed(200);
    port = closed.server.port();
  }
  auto health = client_for("http://127.0.0.1:" + std::to_string(port))->check_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, MemoryApiError::Kind::Http);
}

}  // namespace
}  // namespace velmiros::memory
