// The code-assistant provider driver against a fake token endpoint (FakeHttpServer) and a fake
// chat endpoint (FakeProviderServer): the exchange and its headers, the cache and its renewal,
// the proxy endpoint, and the exchange's failures.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "driver_test_support.hpp"
#include "velmiros/runtime/drivers/copilot.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/fake_provider_server.hpp"

namespace velmiros::runtime {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeProviderServer;
using test_support::ScriptedReply;
using testing::run_stream;
using testing::user_request;

struct TokenReply {
  int status = 200;
  std::string body;
};

// Seconds since the Unix epoch, `ahead` seconds from now.
std::string epoch_in(std::int64_t ahead) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        ahead);
}

class CopilotDriverTest : public ::testing::Test {
 protected:
  // Answers each exchange with the next queued reply and records what it was sent.
  FakeHttpServer github{
      [this](const FakeHttpServer::Request& request, FakeHttpServer::Connection& connection) {
        TokenReply reply{500, "no reply queued"};
        {
          std::lock_guard lock(mutex);
          exchanges.push_back(request);
          if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
          }
        }
        connection.respond(reply.status, "Content-Type: application/json\r\n", reply.body);
      }};
  FakeProviderServer chat;

  void queue_token(int status, std::string body) {
    std::lock_guard lock(mutex);
    replies.push_back({status, std::move(body)});
  }
  std::vector<FakeHttpServer::Request> sent_exchanges() {
    std::lock_guard lock(mutex);
    return exchanges;
  }
  CopilotDriver driver() {
    return CopilotDriver("gh-secret",
                         {.github_api_root = "http://127.0.0.1:" + std::to_string(github.port()),
                          .default_base_url = chat.base_url()});
  }

  std::mutex mutex;
  std::deque<TokenReply> replies;
  std::vector<FakeHttpServer::Request> exchanges;
};

TEST_F(CopilotDriverTest, OneExchangeServesTwoCallsWithTheEditorHeaders) {
  queue_token(200, R"({"token":"tid=1;exp=2","expires_at":)" + epoch_in(1800) + "}");
  chat.enqueue(ScriptedReply::of_text("one"));
  chat.enqueue(ScriptedReply::of_text("two"));
  const CopilotDriver copilot = driver();

  auto first = copilot.complete(user_request("gpt-4o", "hi"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = run_stream(copilot, user_request("gpt-4o", "again"));
  ASSERT_TRUE(second.response.has_value()) << second.response.error().text();
  EXPECT_EQ(second.text(), "two");

  const auto exchanges = sent_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "GET");
  EXPECT_EQ(exchanges[0].target, "/copilot_internal/v2/token");
  EXPECT_EQ(exchanges[0].header("Authorization"), "token gh-secret");
  EXPECT_EQ(exchanges[0].header("Accept"), "application/json");
  EXPECT_EQ(exchanges[0].header("User-Agent"), "VelmirOS/1.0");

  const auto calls = chat.requests();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/chat/completions");
    EXPECT_EQ(call.header("authorization"), "Bearer tid=1;exp=2");
    EXPECT_EQ(call.header("Editor-Version"), "vscode/1.96.0");
    EXPECT_EQ(call.header("Editor-Plugin-Version"), "copilot/1.250.0");
    EXPECT_EQ(call.header("Copilot-Integration-Id"), "vscode-chat");
    EXPECT_EQ(call.header("User-Agent"), "marlquin/0.3.48");
  }
}

TEST_F(CopilotDriverTest, ATokenCloseToItsExpiryIsExchangedAgainOnTheNextCall) {
  // Without "expires_at" a token lives 60 seconds, inside the renew margin; one 200 seconds
  // ahead is inside it too.
  queue_token(200, R"({"token":"first"})");
  queue_token(200, R"({"token":"second","expires_at":)" + epoch_in(200) + "}");
  chat.enqueue(ScriptedReply::of_text("one"));
  chat.enqueue(ScriptedReply::of_text("two"));
  const CopilotDriver copilot = driver();

  ASSERT_TRUE(copilot.complete(user_request("gpt-4o", "hi")).has_value());
  ASSERT_TRUE(copilot.complete(user_request("gpt-4o", "hi")).has_value());

  EXPECT_EQ(sent_exchanges().size(), 2u);
  const auto calls = chat.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer first");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer second");
}

TEST_F(CopilotDriverTest, TheBaseUrlIsTheTokensHttpsProxyEndpointOnly) {
  struct Case {
    std::string token;
    std::string base_url;  // empty: the default
  };
  const Case cases[] = {
      {"tid=1; proxy-ep=https://proxy.example.com ;exp=9", "https://proxy.example.com"},
      {"proxy-ep=https://a.example.com;proxy-ep=https://b.example.com", "https://b.example.com"},
      {"tid=1;exp=9", ""},
      {"tid=1;proxy-ep=proxy.example.com", ""},
      {"tid=1;proxy-ep=http://proxy.example.com", ""},
      {"tid=1;proxy-ep=", ""},
      {"tid=1;proxy-epx=https://proxy.example.com", ""},
  };
  for (const auto& c : cases) {
    queue_token(200, R"({"token":")" + c.token + R"("})");
    auto token = driver().copilot_api_token();
    ASSERT_TRUE(token.has_value()) << c.token << ": " << token.error().text();
    EXPECT_EQ(token->base_url, c.base_url.empty() ? chat.base_url() : c.base_url) << c.token;
    EXPECT_EQ(token->token, c.token);
  }
}

TEST_F(CopilotDriverTest, AFailedExchangeIsAnApiErrorOf401AndNothingReachesTheChat) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {404, "nope",
       "Copilot token exchange failed: Copilot token exchange returned 404 Not Found: nope"},
      {401, R"({"message":"Bad credentials"})",
       "Copilot token exchange failed: Copilot token exchange returned 401 Unauthorized: "
       R"({"message":"Bad credentials"})"},
      {200, R"({"expires_at": 123})",
       "Copilot token exchange failed: Missing 'token' field in Copilot response"},
      {200, R"({"token": 5})",
       "Copilot token exchange failed: Missing 'token' field in Copilot response"},
      {200, "not json", "Copilot token exchange failed: Failed to parse Copilot token response: "},
  };
  for (const auto& c : cases) {
    queue_token(c.status, c.body);
    const CopilotDriver copilot = driver();
    auto reply = copilot.complete(user_request("gpt-4o", "hi"));
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_EQ(reply.error().kind, LlmError::Kind::Api) << c.body;
    EXPECT_EQ(reply.error().status, 401) << c.body;
    EXPECT_TRUE(reply.error().message.starts_with(c.message)) << reply.error().message;
    auto streamed = run_stream(copilot, user_request("gpt-4o", "hi"));
    ASSERT_FALSE(streamed.response.has_value()) << c.body;
    EXPECT_TRUE(streamed.events.empty()) << c.body;
  }
  EXPECT_TRUE(chat.requests().empty());
}

TEST_F(CopilotDriverTest, AnUnreachableTokenEndpointFailsWithTheClientsError) {
  const CopilotDriver copilot(
      "gh", {.github_api_root = "http://127.0.0.1:1", .default_base_url = chat.base_url()});
  auto reply = copilot.complete(user_request("gpt-4o", "hi"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().status, 401);
  EXPECT_TRUE(reply.error().message.starts_with("Copilot token exchange failed: "))
      << reply.error().message;
  EXPECT_GT(reply.error().message.size(), std::string("Copilot token exchange failed: ").size());
}

}  // namespace
}  // namespace velmiros::runtime
