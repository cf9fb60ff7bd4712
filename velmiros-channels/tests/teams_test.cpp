// The Teams adapter: activities as a table, the connector's bearer tokens (signed with a key
// pair the test makes and publishes from a loopback OpenID configuration: valid, missing,
// forged, expired, for another bot, for another service) and replayed and oversized activities
// posted to its own listener; the token cache and the connector posts against loopback fakes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/teams/teams_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/rsa_test_key.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using testing::call;
using testing::error_of;

// Flattens a message into one line so that each row of the table can state its result as a single
// string. It expects every metadata value to be a string; std::get throws on any other type.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + "|" + m->sender.platform_id + "|" +
                    m->sender.display_name + "|" + content_debug_text(m->content) + "|" +
                    (m->is_group ? "group" : "direct");
  for (const auto& [key, value] : m->metadata)
    out += "|" + key + "=" + std::get<std::string>(value);
  return out;
}

TEST(TeamsActivities, MessagesFromOthersInAllowedTenantsBecomeMessages) {
  const std::vector<std::string> t1 = {"t1"};
  // An empty `tenants` list admits every tenant, and an empty `token_tenant` stands for a token
  // that names none. In the second row the missing ids become empty fields, the missing name
  // becomes "Unknown", and isGroup is the string "yes" rather than a boolean, so the message
  // counts as direct.
  struct Case {
    const char* activity;
    std::vector<std::string> tenants;
    const char* token_tenant;
    const char* message;
  } cases[] = {
      {R"({"type":"message","id":"a1","text":"hi","from":{"id":"u1","name":"Ann"},
          "conversation":{"id":"c1","isGroup":true},"serviceUrl":"https://s/"})",
       {},
       "",
       "a1|c1|Ann|Text(hi)|group|serviceUrl=https://s/"},
      {R"({"type":"message","text":"/w  a  b","from":{"id":"u1"},"conversation":{"isGroup":"yes"}})",
       t1, "t1", "||Unknown|Command { name: w, args: [a, b] }|direct"},
      // A token that names a tenant decides; the activity cannot claim another one.
      {R"({"type":"message","text":"x","from":{"id":"u1"},"channelData":{"tenant":{"id":"t1"}}})",
       t1, "t2", "none"},
      // The connector's tokens name no tenant: the one of the activity it signed for counts.
      {R"({"type":"message","text":"x","from":{"id":"u1"},"channelData":{"tenant":{"id":"t1"}}})",
       t1, "", "||Unknown|Text(x)|direct"},
      {R"({"type":"message","text":"x","from":{"id":"u1"},"channelData":{"tenant":{"id":"t2"}}})",
       t1, "", "none"},
      {R"({"type":"message","text":"x","from":{"id":"u1"}})", t1, "", "none"},
      {R"({"type":"typing","from":{"id":"u1"}})", {}, "", "none"},
      {R"({"type":"message","text":"x"})", {}, "", "none"},
      {R"({"type":"message","text":"x","from":{"id":"app"}})", {}, "", "none"},
      {R"({"type":"message","text":"","from":{"id":"u1"}})", {}, "", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        describe(read_teams_activity(json::parse(c.activity), "app", c.tenants, c.token_tenant)),
        c.message)
        << c.activity;
  }
  // The bot is recognised by its app id behind the prefix "28:". The mention of another bot comes
  // first, so a reader that stopped at the first entity would miss the right one.
  auto mentioned = read_teams_activity(
      json::parse(R"({"type":"message","text":"<at>Vel</at> hi","from":{"id":"u1"},
          "entities":[{"type":"mention","mentioned":{"id":"28:other"}},
                      {"type":"mention","mentioned":{"id":"28:app"}}]})"),
      "app", {}, "");
  ASSERT_TRUE(mentioned);
  EXPECT_TRUE(mentioned->metadata.contains(kMetaWasMentioned));
  // With an empty app id an activity without a sender id counts as the bot's own.
  EXPECT_FALSE(
      read_teams_activity(json::parse(R"({"type":"message","text":"x","from":{}})"), "", {}, ""));
}

TEST(TeamsAdapterTest, OnlyTheConnectorsTokensAdmitActivitiesAndRepliesUseTheCachedToken) {
  test_support::RsaTestKey key;
  // Has the same key id as the published key, so its token leads to that key and can be refused
  // only because the signature does not match.
  test_support::RsaTestKey stranger("k1");
  std::atomic<int> token_requests{0};
  std::atomic<int> expires_in{3600};
  std::atomic<int> post_status{200};
  FakeHttpServer identity([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/openid") {
      // The address of the keys is built from the Host header, since the port of this server is
      // not known until it runs.
      c.respond(200, "",
                R"({"jwks_uri":")" + std::string("http://") + r.header("Host") + "/keys\"}");
    } else if (r.target == "/keys") {
      c.respond(200, "", key.jwks());
    } else {
      // Every other target is taken as a token request. Numbering the tokens lets the test see
      // which one a reply carries.
      token_requests++;
      c.respond(200, "",
                json{{"access_token", "AT" + std::to_string(token_requests.load())},
                     {"expires_in", expires_in.load()}}
                    .dump());
    }
  });
  FakeHttpServer connector([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(post_status, "", post_status == 200 ? "{}" : "denied");
  });
  TeamsSettings settings;
  settings.token_url = identity.url("/token");
  settings.openid_url = identity.url("/openid");
  // The trailing slashes must be trimmed; the posts are expected under /teams/v3 with a single
  // slash.
  settings.service_url = connector.url("/teams///");
  base::LogCapture logs;
  // The secret holds characters that mean something in a form body: & must go out as %26 and = as
  // %3D, or the form would be split in the wrong place. Port 0 lets the system pick a free port,
  // which wait_bound then reports.
  TeamsAdapter adapter("app", extensions::SecretText("pw&="), 0, {"t1"}, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Teams adapter authenticated (app_id: app)"));
  // This is the first request the identity server sees, so start fetches a token before anything
  // else, and wrong credentials show up at once.
  EXPECT_EQ(identity.requests()[0].body,
            "grant_type=client_credentials&client_id=app&client_secret=pw%26%3D&scope=https%3A%2F%"
            "2Fapi.botframework.com%2F.default");
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);

  // The conversation id contains ':', ';' and '=' to exercise the escaping in the reply's path. No
  // tenant is named here, so the token's tid decides.
  auto activity = [](const char* id) {
    return json{{"type", "message"},
                {"id", id},
                {"text", "hello"},
                {"from", {{"id", "u1"}, {"name", "Ann"}}},
                {"conversation", {{"id", "a:1;messageid=2"}}},
                {"serviceUrl", "https://svc/"}}
        .dump();
  };
  const auto now = base::now_unix_seconds();
  // These claims are valid as they stand: usable since ten seconds ago and for ten minutes more.
  // Most refused rows change just one of them.
  json claims = {{"iss", "https://api.botframework.com"},
                 {"aud", "app"},
                 {"exp", now + 600},
                 {"nbf", now - 10},
                 {"serviceurl", "https://svc/"},
                 {"tid", "t1"}};
  auto bearer = [](const std::string& token) {
    return std::vector<base::HttpHeader>{{"Content-Type", "application/json"},
                                         {"Authorization", "Bearer " + token}};
  };
  // Changes a copy and signs it with the published key, so only the changed claim can be the cause
  // of a refusal.
  auto with = [&](const char* name, json value) {
    json changed = claims;
    changed[name] = std::move(value);
    return key.token(changed);
  };
  // A bad token gets 401, but a foreign tenant and a replay get 200 and are dropped quietly.
  // Refused activities use the id a0, so a wrongly admitted one could not pass for a1. The
  // oversized body has 2 << 20 = 2097152 bytes and a valid token, so only its size can cause the
  // 413.
  struct Case {
    const char* what;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"no token", activity("a0"), {{"Content-Type", "application/json"}}, 401},
      {"forged", activity("a0"), bearer(stranger.token(claims)), 401},
      {"expired", activity("a0"), bearer(with("exp", now - 3600)), 401},
      {"another bot", activity("a0"), bearer(with("aud", "other")), 401},
      {"another issuer", activity("a0"), bearer(with("iss", "https://evil")), 401},
      {"another service", activity("a0"), bearer(with("serviceurl", "https://x/")), 401},
      {"another tenant", activity("a0"), bearer(with("tid", "t2")), 200},
      {"valid", activity("a1"), bearer(key.token(claims)), 200},
      {"replayed", activity("a1"), bearer(key.token(claims)), 200},
      {"oversized", std::string(2 << 20, ' '), bearer(key.token(claims)), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, "POST", "/api/messages", c.body, c.headers).status, c.status) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id, "a1");
  // Three activities were answered with 200, yet only one message is in the stream. The timeout
  // shows that it is empty but still open, unlike the `closed` expected after stop.
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  // 10000 characters go out in three posts of 4096, 4096 and 1808.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(10000, 'x'))));
  // From here on the connector refuses every post. The adapter logs that and still reports
  // success, for the typing notice as well.
  post_status = 403;
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"http://i", {}}}));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Teams API error 403 Forbidden: denied"));
  ASSERT_TRUE(adapter.send_typing(message->sender));
  // The token fetched by start lasts an hour and serves all the posts.
  EXPECT_EQ(token_requests.load(), 1);
  auto posts = connector.requests();
  // Three pieces of text, the image's substitute and the typing notice.
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[0].target, "/teams/v3/conversations/a%3A1%3Bmessageid%3D2/activities");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer AT1");
  EXPECT_EQ(json::parse(posts[0].body)["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(json::parse(posts[2].body)["text"].get<std::string>().size(), 1808u);
  EXPECT_EQ(json::parse(posts[3].body)["text"], "(Unsupported content type)");
  EXPECT_EQ(json::parse(posts[4].body), (json{{"type", "typing"}}));
  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  // The client secret must not appear in any log line captured during the run.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("pw&="), std::string::npos) << record.message;
  }
}

// Uses get_token directly for the caching rules, then start for the failures.
TEST(TeamsAdapterTest, AShortLivedTokenIsFetchedForEveryCallAndRefusalsFailTheStart) {
  std::atomic<int> token_requests{0};
  std::string answer = R"({"access_token":"T","expires_in":120})";
  FakeHttpServer identity([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    token_requests++;
    c.respond(answer == "401" ? 401 : 200, "", answer);
  });
  TeamsSettings settings;
  settings.token_url = identity.url("/token");
  TeamsAdapter adapter("app", extensions::SecretText("pw"), 0, {}, settings);
  ASSERT_TRUE(adapter.get_token());
  ASSERT_TRUE(adapter.get_token());
  // With a lifetime of 120 seconds the token is not reused, so two calls make two requests.
  EXPECT_EQ(token_requests.load(), 2);
  // Without expires_in the token is cached: the next call fetches it and the one after reuses it,
  // which raises the count from 2 to 3 only.
  answer = R"({"access_token":"T"})";
  ASSERT_TRUE(adapter.get_token());
  ASSERT_TRUE(adapter.get_token());
  EXPECT_EQ(token_requests.load(), 3);

  // A new adapter is needed because the first one now holds a cached token.
  TeamsAdapter missing("app", extensions::SecretText("pw"), 0, {}, settings);
  answer = R"({"expires_in":3600})";
  EXPECT_EQ(error_of(missing.start()), "Missing access_token in OAuth2 response");
  // The string serves both as the switch for the status and as the body, which is why the error
  // text ends in 401 again.
  answer = "401";
  EXPECT_EQ(error_of(missing.start()), "Teams OAuth2 token error 401 Unauthorized: 401");
  // A start that fails on the token leaves no listener behind.
  EXPECT_EQ(missing.bound_port(), 0);
}

}  // namespace
}  // namespace velmiros::channels
