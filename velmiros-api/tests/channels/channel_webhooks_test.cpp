// Pumble, Viber, Messenger, Flock, Teams, Google Chat and the WhatsApp Cloud API on the
// daemon's path: each configured section starts its adapter with the API against a loopback
// fake of the platform (addresses and signing secrets given through the daemon's settings); one
// signed event posted to the adapter's own webhook reaches the agent, and its reply is posted
// back where the platform takes it. The group messages of Teams and Google Chat pass the
// default mention-only policy because they mention the bot.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_round_trip.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/types/webhook_guard.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/rsa_test_key.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/google_chat.hpp"
#include "velmiros/types/config/messenger.hpp"
#include "velmiros/types/config/pumble.hpp"
#include "velmiros/types/config/teams.hpp"
#include "velmiros/types/config/viber.hpp"
#include "velmiros/types/config/whatsapp.hpp"

namespace velmiros::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;

// POSTs to the adapter's webhook until its listener answers; the status of that answer.
long post_when_listening(std::uint16_t port, const std::string& target, const std::string& body,
                         std::vector<base::HttpHeader> headers) {
  // The deadline covers the gap between boot and the moment the adapter's listener accepts
  // connections; a refused attempt is repeated instead of failing the test.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The request is rebuilt on each pass because the call below moves from it. The body and
    // headers are reused unchanged, so a timestamp signed before the call grows older while
    // retries run.
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers = headers;
    request.body = body;
    // Whatever HTTP status comes back ends the loop, a rejection included, so only attempts
    // without an answer are retried and an answered event is not posted again.
    if (auto answer = base::http_request(std::move(request))) return answer->status;
    std::this_thread::sleep_for(20ms);
  }
  // No HTTP status is negative, so a timeout shows up in the callers' comparison with 200 as a
  // clear mismatch.
  return -1;
}

// The tests share one sequence: set addresses and secrets, queue the reply, boot, sign an event
// and post it to port_for_hook_, then look in recorded_ for the outgoing call. Settings and reply
// come before boot because the adapter starts there.
class ChannelWebhooksTest : public testing::ChannelRoundTripTest {
 protected:
  // These are the names that the fixture and its tests set through process_env(); extend the list
  // together with a test that sets another one.
  ChannelWebhooksTest()
      : ChannelRoundTripTest({"VELMIROS_TEST_CHAT_TOKEN", "PUMBLE_SIGNING_SECRET",
                              "FLOCK_APP_SECRET", "MESSENGER_APP_SECRET", "WHATSAPP_APP_SECRET",
                              "GOOGLE_CHAT_AUDIENCE", "VELMIROS_PUMBLE_API_URL",
                              "VELMIROS_VIBER_API_URL", "VELMIROS_MESSENGER_API_URL",
                              "VELMIROS_FLOCK_API_URL", "VELMIROS_TEAMS_TOKEN_URL",
                              "VELMIROS_TEAMS_SERVICE_URL", "VELMIROS_TEAMS_OPENID_URL",
                              "VELMIROS_GOOGLE_CHAT_API_URL", "VELMIROS_GOOGLE_CHAT_KEYS_URL",
                              "VELMIROS_WHATSAPP_API_URL", "VELMIROS_TEST_CHAT_VERIFY"}) {}
  void SetUp() override {
    ChannelRoundTripTest::SetUp();
    // The Google Chat test overwrites this default with a service account. No reply is queued
    // here, unlike in the team chat fixture, so each test has to enqueue its own before the event
    // arrives.
    base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", "chat-secret");
  }
  FakeHttpServer platform(
      std::function<void(const FakeHttpServer::Request&, FakeHttpServer::Connection&)> answer) {
    // answer is captured by value because the parameter is gone once this function returns, while
    // the server keeps calling it. Whatever a caller's lambda holds by reference must still
    // outlive the server.
    return FakeHttpServer([this, answer](const FakeHttpServer::Request& request, auto& connection) {
      // Recording comes before answering, so a request the adapter has seen answered is already in
      // recorded_.
      recorded_.add(request);
      answer(request, connection);
    });
  }
  // googletest builds a new fixture object for each test, so this initializer picks a port per
  // test; the adapter opens it later, during boot.
  std::uint16_t port_for_hook_ = test_support::free_port();
};

std::vector<base::HttpHeader> json_with(std::string name, std::string value) {
  // The result has room for one scheme-specific header; a platform that needs two, such as Pumble,
  // appends the second itself.
  return {{"Content-Type", "application/json"}, {std::move(name), std::move(value)}};
}

TEST_F(ChannelWebhooksTest, APumbleDirectMessageReachesTheAgentAndTheReplyGoesToItsChannel) {
  auto api = platform([](const auto& request, auto& connection) {
    // The GET asks who the bot is and gets the id B1, which differs from the event's user U1, so
    // the event does not look like the bot's own message.
    connection.respond(200, "", request.method == "GET" ? R"({"user_id":"B1"})" : "{}");
  });
  base::process_env().set("VELMIROS_PUMBLE_API_URL", api.url("/v1"));
  base::process_env().set("PUMBLE_SIGNING_SECRET", "sign");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::PumbleConfig section;
    section.bot_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.pumble = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"pumble"}));
  // Channel type "im" marks a direct message, so no mention of the bot is needed. The text stays
  // in one constant because the signature covers its exact bytes.
  const std::string body =
      R"({"type":"message.new","text":"hi agent","user":"U1","channel":"D1","channel_type":"im"})";
  // The stamp is in milliseconds and is used twice, in the header and in the signed text; two
  // separate clock readings could differ and spoil the signature.
  const std::string stamp = std::to_string(base::now_unix_millis());
  auto headers = json_with("X-Pumble-Request-Timestamp", stamp);
  // The signature is the lower-case hex HMAC-SHA256 of the stamp, a colon and the body, keyed with
  // the value of PUMBLE_SIGNING_SECRET set above.
  headers.push_back({"X-Pumble-Request-Signature",
                     channels::hex_lower(channels::hmac_sha256("sign", stamp + ":" + body))});
  EXPECT_EQ(post_when_listening(port_for_hook_, "/pumble/events", body, headers), 200);
  auto posted = recorded_.wait("POST", "/v1/messages", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body),
            (json{{"channel", "D1"}, {"text", "hello from the agent"}}));
  // The bearer value is the content of the variable named by bot_token_env, which shows that the
  // name was resolved and not sent as it stands.
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer chat-secret");
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, AViberMessageReachesTheAgentAndTheReplyGoesToTheSender) {
  auto api = platform(
      [](const auto&, auto& connection) { connection.respond(200, "", R"({"status":0})"); });
  base::process_env().set("VELMIROS_VIBER_API_URL", api.url(""));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::ViberConfig section;
    // This token has two uses for Viber: it authenticates the bot and is also the key for webhook
    // signatures, which is why chat-secret signs the body below.
    section.auth_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    // The path part equals the target posted to below; the test itself reaches the listener
    // through loopback and webhook_port, not through this host name.
    section.webhook_url = "https://bot.example/viber/webhook";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.viber = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"viber"}));
  // The object is dumped once and the resulting string is both signed and sent, since a different
  // serialization would change the bytes under the signature.
  const std::string body = json{{"event", "message"},
                                {"timestamp", base::now_unix_millis()},
                                {"message_token", 1},
                                {"sender", {{"id", "v1"}}},
                                {"message", {{"type", "text"}, {"text", "hi agent"}}}}
                               .dump();
  EXPECT_EQ(post_when_listening(
                port_for_hook_, "/viber/webhook", body,
                json_with("X-Viber-Content-Signature",
                          channels::hex_lower(channels::hmac_sha256("chat-secret", body)))),
            200);
  auto posted = recorded_.wait("POST", "/pa/send_message", 1);
  ASSERT_EQ(posted.size(), 1u);
  // Only the receiver and the text are compared, so the adapter may send further fields without
  // breaking this test.
  EXPECT_EQ(json::parse(posted[0].body)["receiver"], "v1");
  EXPECT_EQ(json::parse(posted[0].body)["text"], "hello from the agent");
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, AMessengerMessageReachesTheAgentAndTheReplyGoesToTheSendApi) {
  auto api = platform([](const auto& request, auto& connection) {
    // A GET gets the page's name and a POST an empty object, so one handler serves both the
    // identity lookup and the send calls.
    connection.respond(200, "", request.method == "GET" ? R"({"name":"Page"})" : "{}");
  });
  base::process_env().set("VELMIROS_MESSENGER_API_URL", api.url("/v18.0"));
  base::process_env().set("MESSENGER_APP_SECRET", "app");
  base::process_env().set("VELMIROS_TEST_CHAT_VERIFY", "verify");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::MessengerConfig section;
    section.page_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    // The verify token belongs to the subscription handshake, separate from the app secret that
    // signs events; this test supplies it as configuration and posts only a signed event.
    section.verify_token_env = "VELMIROS_TEST_CHAT_VERIFY";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.messenger = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"messenger"}));
  // "entry" and "messaging" are both arrays, hence the additional brace levels. The time is taken
  // from the clock in milliseconds, so the event is fresh.
  const std::string body = json{{"object", "page"},
                                {"entry",
                                 {{{"time", base::now_unix_millis()},
                                   {"messaging",
                                    {{{"sender", {{"id", "psid1"}}},
                                      {"message", {{"mid", "m1"}, {"text", "hi agent"}}}}}}}}}}
                               .dump();
  // This scheme puts sha256= before the hex digest and signs the body alone, without a timestamp.
  EXPECT_EQ(post_when_listening(
                port_for_hook_, "/webhook", body,
                json_with("X-Hub-Signature-256",
                          "sha256=" + channels::hex_lower(channels::hmac_sha256("app", body)))),
            200);
  // Two requests are awaited because the reply shares this path with requests that carry no
  // message; after a single one the reply might still be on its way.
  auto posted = recorded_.wait("POST", "/v18.0/me/messages", 2);
  ASSERT_FALSE(posted.empty());
  bool replied = false;
  for (const auto& request : posted) {
    auto sent = json::parse(request.body);
    // The contains test must come first, because operator[] on a mutable json object inserts a
    // missing key. The |= keeps an earlier match, so the position of the reply does not matter.
    replied |= sent.contains("message") && sent["message"]["text"] == "hello from the agent" &&
               sent["recipient"]["id"] == "psid1";
  }
  EXPECT_TRUE(replied);
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, AFlockDirectMessageReachesTheAgentAndTheReplyGoesToTheWriter) {
  auto api = platform([](const auto& request, auto& connection) {
    connection.respond(200, "", request.method == "GET" ? R"({"userId":"u:bot"})" : "{}");
  });
  base::process_env().set("VELMIROS_FLOCK_API_URL", api.url("/v2"));
  base::process_env().set("FLOCK_APP_SECRET", "app");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::FlockConfig section;
    section.bot_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.flock = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"flock"}));
  // This is the signing input of a JWT: the encoded header, a dot and the encoded payload. The
  // signature covers exactly this text.
  const std::string input = test_support::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            test_support::base64url(R"({"appId":"a"})");
  // The third part is the raw HMAC digest in base64url, not its hex form as in the other webhook
  // tests, and its key is the value of FLOCK_APP_SECRET.
  const std::string event_token =
      input + "." + test_support::base64url(channels::hmac_sha256("app", input));
  // "to" equals the userId returned by the fake's GET, so the message is addressed to the bot
  // directly, and the reply must go back to the writer u:1.
  const std::string body =
      R"({"name":"chat.receiveMessage","message":{"text":"hi agent","from":"u:1","to":"u:bot","uid":"m1"}})";
  EXPECT_EQ(post_when_listening(port_for_hook_, "/flock/events", body,
                                json_with("X-Flock-Event-Token", event_token)),
            200);
  auto posted = recorded_.wait("POST", "/v2/chat.sendMessage", 1);
  ASSERT_EQ(posted.size(), 1u);
  // Flock takes the bot token as a field of the JSON body, so it is checked here and not in an
  // Authorization header.
  EXPECT_EQ(json::parse(posted[0].body),
            (json{{"token", "chat-secret"}, {"to", "u:1"}, {"text", "hello from the agent"}}));
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, ATeamsMentionInAGroupReachesTheAgentAndTheReplyGoesToTheConversation) {
  // The identity server's handler refers to this key, so it is declared first; locals are
  // destroyed in reverse order, and the key outlives the server.
  test_support::RsaTestKey key;
  auto identity = platform([&](const auto& request, auto& connection) {
    if (request.target == "/keys") {
      connection.respond(200, "", key.jwks());
    } else {
      // The access token AT is deliberately unlike chat-secret, so the last header check can tell
      // a fetched token from the configured password.
      connection.respond(200, "", R"({"access_token":"AT","expires_in":3600})");
    }
  });
  // A second server takes the outgoing activities. Both record into recorded_, and the /teams/
  // path prefix keeps these apart from the token and key requests.
  auto connector =
      platform([](const auto&, auto& connection) { connection.respond(200, "", "{}"); });
  base::process_env().set("VELMIROS_TEAMS_TOKEN_URL", identity.url("/token"));
  base::process_env().set("VELMIROS_TEAMS_OPENID_URL", identity.url("/keys"));
  base::process_env().set("VELMIROS_TEAMS_SERVICE_URL", connector.url("/teams/"));
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::TeamsConfig section;
    section.app_id = "app-1";
    section.app_password_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.teams = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"teams"}));
  const auto now = base::now_unix_seconds();
  // The audience must equal the configured app_id, and the expiry is in seconds, 600 ahead of now,
  // which leaves ten minutes for the post. The identity server publishes the matching public key
  // at /keys.
  const std::string token =
      key.token({{"iss", "https://api.botframework.com"}, {"aud", "app-1"}, {"exp", now + 600}});
  // isGroup puts the message under the mention policy. The mentioned id is the app id app-1 with
  // the prefix 28:, so changing app_id means changing the token's audience and this entity too.
  const std::string body =
      json{{"type", "message"},
           {"id", "a1"},
           {"text", "<at>Vel</at> hi agent"},
           {"from", {{"id", "29:u1"}, {"name", "Ann"}}},
           {"conversation", {{"id", "19:chat"}, {"isGroup", true}}},
           {"entities", {{{"type", "mention"}, {"mentioned", {{"id", "28:app-1"}}}}}}}
          .dump();
  EXPECT_EQ(post_when_listening(port_for_hook_, "/api/messages", body,
                                json_with("Authorization", "Bearer " + token)),
            200);
  // The bridge shows the typing indicator first, then posts the reply.
  auto posted = recorded_.wait("POST", "/teams/v3/conversations/", 2);
  // Both entries are read by index, typing first and reply second, so the count is a fatal check.
  ASSERT_EQ(posted.size(), 2u);
  // The colon of 19:chat is percent-encoded as %3A because the conversation id is a path segment.
  EXPECT_EQ(posted[1].target, "/teams/v3/conversations/19%3Achat/activities");
  EXPECT_EQ(json::parse(posted[0].body), (json{{"type", "typing"}}));
  EXPECT_EQ(json::parse(posted[1].body),
            (json{{"type", "message"}, {"text", "hello from the agent"}}));
  EXPECT_EQ(posted[1].header("Authorization"), "Bearer AT");
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, AGoogleChatMentionInARoomReachesTheAgentAndTheReplyGoesToTheSpace) {
  // Two separate keys are in play: chat_key signs the incoming event and is published at
  // /chat-keys, while account_key goes into the service account that the adapter uses for its
  // outgoing calls.
  test_support::RsaTestKey chat_key;
  test_support::RsaTestKey account_key("");
  auto google = platform([&](const auto& request, auto& connection) {
    if (request.target == "/chat-keys") {
      connection.respond(200, "", chat_key.jwks());
    } else if (request.target == "/token") {
      connection.respond(200, "", R"({"access_token":"AT","expires_in":3600})");
    } else {
      connection.respond(200, "", "{}");
    }
  });
  base::process_env().set("VELMIROS_GOOGLE_CHAT_API_URL", google.url("/v1/"));
  base::process_env().set("VELMIROS_GOOGLE_CHAT_KEYS_URL", google.url("/chat-keys"));
  base::process_env().set("GOOGLE_CHAT_AUDIENCE", "4242");
  // For this platform the variable holds a whole service account as JSON instead of a plain token.
  // Its token_uri points at the fake, so this can only be built once google exists.
  base::process_env().set("VELMIROS_TEST_CHAT_TOKEN", json{{"client_email", "bot@p.iam"},
                                                           {"private_key", account_key.pem()},
                                                           {"token_uri", google.url("/token")}}
                                                          .dump());
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::GoogleChatConfig section;
    section.service_account_env = "VELMIROS_TEST_CHAT_TOKEN";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.google_chat = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"google_chat"}));
  const auto now = base::now_unix_seconds();
  // The audience 4242 has to match GOOGLE_CHAT_AUDIENCE, and chat_key must sign, since its public
  // half is the one served at the keys address.
  const std::string token = chat_key.token(
      {{"iss", "chat@system.gserviceaccount.com"}, {"aud", "4242"}, {"exp", now + 600}});
  // The space type ROOM brings in the group policy, and the annotation with a user of type BOT
  // marks the mention as structured data beside the @Vel in the text.
  const std::string body =
      json{{"type", "MESSAGE"},
           {"space", {{"name", "spaces/ROOM1"}, {"type", "ROOM"}}},
           {"message",
            {{"name", "spaces/ROOM1/messages/m1"},
             {"text", "@Vel hi agent"},
             {"sender", {{"displayName", "Ann"}, {"name", "users/1"}}},
             {"annotations",
              {{{"type", "USER_MENTION"}, {"userMention", {{"user", {{"type", "BOT"}}}}}}}}}}}
          .dump();
  EXPECT_EQ(
      post_when_listening(port_for_hook_, "/", body, json_with("Authorization", "Bearer " + token)),
      200);
  auto posted = recorded_.wait("POST", "/v1/spaces/ROOM1/messages", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body), (json{{"text", "hello from the agent"}}));
  // AT comes from the fake's /token answer, so this shows that the service account was exchanged
  // for an access token before the reply was sent.
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer AT");
  expect_agent_saw("hi agent");
}

TEST_F(ChannelWebhooksTest, AWhatsAppCloudMessageReachesTheAgentAndTheReplyGoesToTheSender) {
  auto api = platform([](const auto&, auto& connection) { connection.respond(200, "", "{}"); });
  base::process_env().set("VELMIROS_WHATSAPP_API_URL", api.url(""));
  base::process_env().set("WHATSAPP_APP_SECRET", "app");
  provider_.enqueue(test_support::ScriptedReply::of_text("hello from the agent"));
  boot([&](types::KernelConfig& config) {
    types::WhatsAppConfig section;
    section.access_token_env = "VELMIROS_TEST_CHAT_TOKEN";
    // The same id 555 appears in the event's metadata and in the path of the reply, so the three
    // places have to change together.
    section.phone_number_id = "555";
    section.webhook_port = port_for_hook_;
    section.default_agent = "scribe";
    config.channels.whatsapp = section;
  });
  EXPECT_EQ(running_channels(), (std::vector<std::string>{"whatsapp"}));
  // WhatsApp gives the timestamp as a string of seconds, hence to_string around a seconds clock,
  // where the Messenger event uses a number in milliseconds.
  const std::string body = json{{"object", "whatsapp_business_account"},
                                {"entry",
                                 {{{"changes",
                                    {{{"field", "messages"},
                                      {"value",
                                       {{"metadata", {{"phone_number_id", "555"}}},
                                        {"messages",
                                         {{{"id", "wamid.1"},
                                           {"from", "4911"},
                                           {"timestamp", std::to_string(base::now_unix_seconds())},
                                           {"type", "text"},
                                           {"text", {{"body", "hi agent"}}}}}}}}}}}}}}}
                               .dump();
  EXPECT_EQ(post_when_listening(
                port_for_hook_, "/webhook", body,
                json_with("X-Hub-Signature-256",
                          "sha256=" + channels::hex_lower(channels::hmac_sha256("app", body)))),
            200);
  // The base address was set without a path, so the v21.0 prefix here is added by the adapter; in
  // the Messenger test the version is part of the configured address.
  auto posted = recorded_.wait("POST", "/v21.0/555/messages", 1);
  ASSERT_EQ(posted.size(), 1u);
  // The reply must go to 4911, the "from" of the incoming message, and not to the bot's own phone
  // number id.
  EXPECT_EQ(json::parse(posted[0].body)["to"], "4911");
  EXPECT_EQ(json::parse(posted[0].body)["text"]["body"], "hello from the agent");
  expect_agent_saw("hi agent");
}

}  // namespace
}  // namespace velmiros::api
