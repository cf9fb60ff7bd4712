// The Flock adapter: event bodies as a table, event tokens (signed, unsigned, badly signed,
// expired), repeated and oversized events posted to its own listener, and replies against a
// loopback fake of the REST API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/flock/flock_adapter.hpp"
#include "velmiros/channels/types/jwt.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using testing::call;
using testing::error_of;

// Flattens the result into one string, so a table row can state the whole outcome: message id,
// sender id, display name, content and kind, split by bars. A dropped event gives "none", while an
// absent message id shows as an empty first field.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->platform_message_id + "|" + m->sender.platform_id + "|" + m->sender.display_name + "|" +
         content_debug_text(m->content) + "|" + (m->is_group ? "group" : "direct");
}

TEST(FlockEvents, MessageEventsBecomeMessagesAddressedWhereTheyWereWritten) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name":"chat.receiveMessage","message":{"text":"hi","from":"u:1","to":"u:bot",
          "uid":"m1","fromName":"Ann"}})",
       "m1|u:1|Ann|Text(hi)|direct"},
      {R"({"name":"client.messageAction","message":{"text":"//help me now","from":"u:1",
          "to":"g:team","id":"m2"}})",
       "m2|g:team|u:1|Command { name: help, args: [me, now] }|group"},
      {R"({"name":"chat.receiveMessage","message":{"text":"x","from":"u:1","to":"g"}})",
       "|u:1|u:1|Text(x)|direct"},
      {R"({"name":"chat.receiveMessage","message":{"text":"mine","from":"u:bot","to":"g:t"}})",
       "none"},
      {R"({"name":"chat.receiveMessage","message":{"text":"","from":"u:1"}})", "none"},
      {R"({"name":"app.install","userId":"u:1"})", "none"},
  };
  // Every body is read as the bot "u:bot" would read it. In the second row the "g:" prefix makes
  // the group the reply address, and the missing fromName leaves "u:1" as display name. A bare "g"
  // without the colon is still direct. The bot's own message and an empty text both give "none".
  for (const auto& c : cases)
    EXPECT_EQ(describe(read_flock_event(json::parse(c.body), "u:bot")), c.message) << c.body;
}

// Builds an HS256 token by hand, so that the test can choose both the signing secret and the
// expiry, given in unix seconds.
std::string event_token(const std::string& secret, std::int64_t expires) {
  const std::string input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64url_encode(json{{"appId", "a"}, {"exp", expires}}.dump());
  // The HMAC runs over the encoded header and payload with their dot, so another secret changes
  // only the third part and the token stays well formed.
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

TEST(FlockAdapterTest, EventsWithTheAppsTokenArriveOnceAndRepliesCarryTheBotToken) {
  // Selects the fake's answer to a send. It is atomic because the handler reads it while the test
  // thread sits in a call to the adapter.
  std::atomic<int> mode{0};
  FakeHttpServer api([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    // The GET is the identity lookup made by start(), and its id becomes the bot's own user id.
    // Everything else is a send, answered according to mode.
    if (r.method == "GET") {
      c.respond(200, "", R"({"id":"u:bot"})");
    } else if (mode == 1) {
      // A refusal under status 200: the adapter has to look into the body to notice it.
      c.respond(200, "", R"({"error":"bad to"})");
    } else if (mode == 2) {
      c.respond(403, "", "no");
    } else {
      c.respond(200, "", R"({"uid":"x"})");
    }
  });
  FlockSettings settings;
  settings.api_base = api.url("/v2");
  base::LogCapture logs;
  FlockAdapter adapter(extensions::SecretText("bt/+"), extensions::SecretText("app-secret"), 0,
                       settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  // The slash and plus in the token must be escaped in a query, or the plus could be read as a
  // space. In the JSON body of a send the same token appears unescaped.
  EXPECT_EQ(api.requests()[0].target, "/v2/users.getInfo?token=bt%2F%2B");
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Flock adapter authenticated (user_id: u:bot)"));
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);

  const std::string body =
      R"({"name":"chat.receiveMessage","message":{"text":"hello","from":"u:1","to":"u:bot","uid":"m1"}})";
  const auto later = base::now_unix_seconds() + 600;
  auto headers = [](std::string token) {
    return std::vector<base::HttpHeader>{{"Content-Type", "application/json"},
                                         {"X-Flock-Event-Token", std::move(token)}};
  };
  // The rows run in order against one adapter. "repeated" posts the uid m1 that "signed" has just
  // delivered, and still gets 200. "oversized" carries a valid token and 2 << 20 = 2097152 bytes,
  // so its 413 comes from the size and not from the signature.
  struct Case {
    const char* what;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"unsigned", body, {{"Content-Type", "application/json"}}, 401},
      {"badly signed", body, headers(event_token("other", later)), 401},
      {"expired", body, headers(event_token("app-secret", base::now_unix_seconds() - 3600)), 401},
      {"not a token", body, headers("abc"), 401},
      {"signed", body, headers(event_token("app-secret", later)), 200},
      {"repeated", body, headers(event_token("app-secret", later)), 200},
      {"oversized", std::string(2 << 20, ' '), headers(event_token("app-secret", later)), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, "POST", "/flock/events", c.body, c.headers).status, c.status) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sender.platform_id, "u:1");
  // The second wait must run out: neither the repeated event nor a rejected one may have queued
  // another message.
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  // 4097 characters are one over the 4096 that fit in a message, so this becomes two sends. With
  // the lookup from start() that makes three requests, the last holding a single "x".
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(4097, 'x'))));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/v2/chat.sendMessage");
  EXPECT_EQ(json::parse(requests[1].body),
            (json{{"token", "bt/+"}, {"to", "u:1"}, {"text", std::string(4096, 'x')}}));
  EXPECT_EQ(json::parse(requests[2].body)["text"], "x");
  mode = 1;
  // The inner quotes belong to the expected text: the error member is reported as JSON, not as a
  // bare string.
  EXPECT_EQ(error_of(adapter.send(message->sender, ChannelContent{ChannelContent::File{"u", "f"}})),
            "Flock API error: \"bad to\"");
  mode = 2;
  EXPECT_EQ(error_of(adapter.send(message->sender, ChannelContent::text("y"))),
            "Flock API error 403 Forbidden: no");
  ASSERT_TRUE(adapter.stop());
  // Stopping closes the stream, so a reader gets closed at once instead of waiting out its ten
  // seconds.
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Flock adapter shutting down"));
}

TEST(FlockAdapterTest, StartFailsWithoutTheAppSecretOrWithARefusedToken) {
  FakeHttpServer api([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(401, "", "");
  });
  FlockSettings settings;
  settings.api_base = api.url("");
  FlockAdapter no_secret(extensions::SecretText("t"), extensions::SecretText(""), 0, settings);
  // The fake refuses every request, so getting this message rather than the authentication one
  // shows that the missing secret decides the outcome before the token does.
  EXPECT_EQ(error_of(no_secret.start()), "Flock app secret missing: events cannot be verified");
  FlockAdapter refused(extensions::SecretText("t"), extensions::SecretText("s"), 0, settings);
  EXPECT_EQ(error_of(refused.start()), "Flock authentication failed");
}

}  // namespace
}  // namespace velmiros::channels
