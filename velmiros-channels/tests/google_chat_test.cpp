// The Google Chat adapter: events as a table; the listener with Chat's bearer tokens (signed
// with a key pair the test makes and publishes on loopback: valid, missing, forged, expired,
// for another project), replayed and oversized events, any method and path, requests written
// byte by byte over a raw socket (length lines, a body cut short); the JWT-bearer
// grant checked by a loopback token endpoint against the service account's public key, the
// token cache, and posts in pieces to a fake Chat API.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/google_chat/google_chat_adapter.hpp"
#include "velmiros/channels/types/jwt.hpp"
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

std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  return m->platform_message_id + "|" + m->sender.platform_id + "|" + m->sender.display_name + "|" +
         content_debug_text(m->content) + "|" + (m->is_group ? "group" : "direct") + "|" +
         m->thread_id.value_or("-") + "|" + std::get<std::string>(m->metadata.at("sender_id"));
}

TEST(GoogleChatEvents, MessageEventsInAcceptedSpacesBecomeMessages) {
  const std::vector<std::string> none;
  const std::vector<std::string> only_a = {"spaces/A"};
  struct Case {
    const char* event;
    const std::vector<std::string>& spaces;
    const char* message;
  } cases[] = {
      {R"({"type":"MESSAGE","space":{"name":"spaces/A","type":"DM"},"message":{"name":"m1",
          "text":"hi","thread":{"name":"t1"},"sender":{"displayName":"Ann","name":"users/1"}}})",
       only_a, "m1|spaces/A|Ann|Text(hi)|direct|t1|users/1"},
      {R"({"type":"MESSAGE","space":{"name":"spaces/B"},"message":{"text":"/x  a   b"}})", none,
       "|spaces/B|unknown|Command { name: x, args: [a, b] }|group|-|unknown"},
      {R"({"type":"MESSAGE","message":{"text":"/"}})", none,
       "||unknown|Command { name: , args: [] }|group|-|unknown"},
      {R"({"type":"MESSAGE","message":{"text":" /x"}})", none,
       "||unknown|Text( /x)|group|-|unknown"},
      {R"({"type":"MESSAGE","space":{"name":"spaces/a"},"message":{"text":"hi"}})", only_a, "none"},
      {R"({"type":"ADDED_TO_SPACE","space":{"name":"spaces/A"}})", none, "none"},
      {R"({"type":"MESSAGE","message":{"text":""}})", none, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(read_google_chat_event(json::parse(c.event), c.spaces)), c.message)
        << c.event;
  }
  auto mentioned = read_google_chat_event(
      json::parse(R"({"type":"MESSAGE","message":{"text":"@Vel hi","annotations":[
          {"type":"USER_MENTION","userMention":{"user":{"type":"HUMAN"}}},
          {"type":"USER_MENTION","userMention":{"user":{"type":"BOT"}}}]}})"),
      none);
  ASSERT_TRUE(mentioned);
  EXPECT_TRUE(mentioned->metadata.contains(kMetaWasMentioned));
  auto plain =
      read_google_chat_event(json::parse(R"({"type":"MESSAGE","message":{"text":"x"}})"), none);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->metadata.contains(kMetaWasMentioned));
}

// Sends `bytes` over a fresh connection, closes the sending side and returns all that comes
// back before the connection ends.
std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  pollfd waiting{fd, POLLIN, 0};
  while (::poll(&waiting, 1, 10000) > 0) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

TEST(GoogleChatEvents, OnlyTheTwoSpellingsOfAnUnsignedLengthAreALengthLine) {
  const struct {
    std::string_view line;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"Content-Length: 12", 12},
      {"content-length:7", 7},
      {"Content-Length: +5", 5},
      {"Content-Length:", std::nullopt},
      {"Content-Length: +", std::nullopt},
      {"Content-Length: -1", std::nullopt},
      {"Content-Length: 1x", std::nullopt},
      {"Content-Length: 18446744073709551616", std::nullopt},
      {"CONTENT-LENGTH: 3", std::nullopt},
      {"Content-length: 3", std::nullopt},
      {"Content-Type: text/plain", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(google_chat_content_length(c.line), c.length) << c.line;
  }
}

TEST(GoogleChatAdapterTest, OnlyChatsTokensAdmitEventsAndRepliesUseTheGrantsToken) {
  test_support::RsaTestKey chat_key;
  // Published without a key id, as the assertion names none.
  test_support::RsaTestKey account_key("");
  test_support::RsaTestKey stranger;
  std::atomic<int> token_requests{0};
  FakeHttpServer google([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/chat-keys") {
      c.respond(200, "", chat_key.jwks());
    } else if (r.target == "/account-keys") {
      c.respond(200, "", account_key.jwks());
    } else {
      token_requests++;
      c.respond(200, "", R"({"access_token":"AT","expires_in":"soon"})");
    }
  });
  // Checks the grant's assertion as the token endpoint would.
  JwksVerifier account_keys(google.url("/account-keys"));
  std::atomic<int> fail_post{0};
  std::atomic<int> posts{0};
  FakeHttpServer chat([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    if (++posts == fail_post) {
      c.respond(500, "", "broken");
    } else {
      c.respond(200, "", "{}");
    }
  });
  GoogleChatSettings settings;
  settings.api_base = chat.url("/v1/");
  settings.keys_url = google.url("/chat-keys");
  settings.audience = "1234";
  const json service_account = {{"client_email", "bot@p.iam"},
                                {"private_key", account_key.pem()},
                                {"token_uri", google.url("/token")}};
  base::LogCapture logs;
  GoogleChatAdapter adapter(extensions::SecretText(service_account.dump()), {}, 0, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info,
                            "Google Chat adapter starting webhook listener on port 0"));
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);

  const auto now = base::now_unix_seconds();
  const json claims = {{"iss", "chat@system.gserviceaccount.com"},
                       {"aud", "1234"},
                       {"exp", now + 600},
                       {"iat", now}};
  auto event = [](const char* name) {
    return json{{"type", "MESSAGE"},
                {"space", {{"name", "spaces/AAA"}}},
                {"message", {{"name", name}, {"text", "hello"}}}}
        .dump();
  };
  auto bearer = [](const std::string& token) {
    return std::vector<base::HttpHeader>{{"Authorization", "Bearer " + token}};
  };
  json expired = claims;
  expired["exp"] = now - 3600;
  json other_project = claims;
  other_project["aud"] = "999";
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"no token", "POST", "/", event("m0"), {}, 401},
      {"forged", "POST", "/", event("m0"), bearer(stranger.token(claims)), 401},
      {"expired", "POST", "/", event("m0"), bearer(chat_key.token(expired)), 401},
      {"another project", "POST", "/", event("m0"), bearer(chat_key.token(other_project)), 401},
      {"valid", "POST", "/any/path", event("m1"), bearer(chat_key.token(claims)), 200},
      {"replayed", "POST", "/", event("m1"), bearer(chat_key.token(claims)), 200},
      {"not an event", "GET", "/", "", bearer(chat_key.token(claims)), 200},
      {"oversized", "POST", "/", std::string(65537, ' '), bearer(chat_key.token(claims)), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, c.method, c.target, c.body, c.headers).status, c.status) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id, "m1");
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  // The request as Chat's peer writes it, byte by byte: the one fixed answer for every request
  // read whole, none for a body cut short; only the two spellings of the length line count,
  // and a later length line that is not a number leaves the earlier one.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string token = "Authorization: Bearer " + chat_key.token(claims) + "\r\n";
  const std::string m2 = event("m2");
  const std::string m3 = event("m3");
  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } raw_cases[] = {
      {"no length", "GET / HTTP/1.1\r\n" + token + "\r\n", ok},
      {"capitals only", "POST / HTTP/1.1\r\n" + token + "CONTENT-LENGTH: 2\r\n\r\n{}", ok},
      {"plus sign",
       "POST /x HTTP/1.1\r\n" + token + "Content-Length: +" + std::to_string(m2.size()) +
           "\r\n\r\n" + m2,
       ok},
      {"later length not a number",
       "POST / HTTP/1.1\r\ncontent-length: " + std::to_string(m3.size()) + "\r\n" + token +
           "Content-Length: zz\r\n\r\n" + m3,
       ok},
      {"body cut short", "POST / HTTP/1.1\r\n" + token + "Content-Length: 10\r\n\r\n{}", ""},
      {"no token", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : raw_cases) {
    EXPECT_EQ(raw_exchange(port, c.request), c.answer) << c.what;
  }
  for (const char* name : {"m2", "m3"}) {
    auto next = (*stream)->recv(10s);
    ASSERT_TRUE(next) << name;
    EXPECT_EQ(next->platform_message_id, name);
  }
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text("hi")));
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"http://i", {}}}));
  EXPECT_EQ(token_requests.load(), 1);
  auto grant = google.requests().back();
  ASSERT_TRUE(grant.body.starts_with(
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  const std::string assertion = grant.body.substr(grant.body.find("&assertion=") + 11);
  JwtClaimRules rules;
  rules.issuers = {"bot@p.iam"};
  rules.audience = google.url("/token");
  auto checked = account_keys.verify(assertion, rules);
  EXPECT_TRUE(checked) << checked.error().text();
  auto parts = split_jwt(assertion);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, (json{{"alg", "RS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(parts->claims["sub"], "bot@p.iam");
  EXPECT_EQ(
      parts->claims["scope"],
      "https://www.googleapis.com/auth/chat.bot https://www.googleapis.com/auth/chat.messages");
  EXPECT_EQ(parts->claims["exp"].get<std::int64_t>() - parts->claims["iat"].get<std::int64_t>(),
            3600);

  fail_post = posts + 2;
  EXPECT_EQ(error_of(adapter.send(message->sender, ChannelContent::text(std::string(10000, 'x')))),
            "Google Chat API error 500 Internal Server Error: broken");
  auto sent = chat.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/v1/spaces/AAA/messages");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer AT");
  EXPECT_EQ(json::parse(sent[0].body), (json{{"text", "hi"}}));
  EXPECT_EQ(json::parse(sent[1].body)["text"], "(Unsupported content type)");
  EXPECT_EQ(json::parse(sent[2].body)["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(error_of(adapter.send(ChannelUser{"spaces/../x", "", {}}, ChannelContent::text("y"))),
            "Google Chat: invalid space name: spaces/../x");

  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Google Chat adapter shutting down"));
}

TEST(GoogleChatAdapterTest, KeyProblemsFailTheStartOrTheFirstSend) {
  GoogleChatSettings settings;
  settings.audience = "1";
  GoogleChatAdapter not_json(extensions::SecretText("{"), {}, 0, settings);
  EXPECT_TRUE(error_of(not_json.start()).starts_with("Invalid service account key: "));
  GoogleChatAdapter no_audience(extensions::SecretText("{}"), {}, 0, GoogleChatSettings{});
  EXPECT_EQ(error_of(no_audience.start()),
            "Google Chat audience missing: events cannot be verified");
  GoogleChatAdapter no_email(extensions::SecretText(R"({"private_key":"k"})"), {}, 0, settings);
  EXPECT_EQ(error_of(no_email.send(ChannelUser{"spaces/A", "", {}}, ChannelContent::text("x"))),
            "service account JSON missing 'client_email'");
  GoogleChatAdapter bad_key(extensions::SecretText(R"({"client_email":"e","private_key":"k"})"), {},
                            0, settings);
  EXPECT_TRUE(error_of(bad_key.get_access_token()).starts_with("Failed to load private key: "));
}

}  // namespace
}  // namespace velmiros::channels
