// The Viber adapter: callback bodies as a table, and the adapter against a loopback fake of the
// bot API (token check, webhook registration, sending in pieces, refusals) with signed, unsigned,
// badly signed, stale, replayed and oversized callbacks posted to its own listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/viber/viber_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using testing::call;
using testing::error_of;

// Lists the metadata whole, so a key too many or one missing changes the line. The values must be
// strings, or std::get throws.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out = m->platform_message_id + "|" + m->sender.platform_id + "|" +
                    m->sender.display_name + "|" + content_debug_text(m->content);
  for (const auto& [key, value] : m->metadata)
    out += "|" + key + "=" + std::get<std::string>(value);
  return out;
}

// Optional parts fall back one by one and do not cost the message: a token of -5 or 1.5 gives an
// empty id, a missing name gives "Unknown", and an empty avatar or tracking data that is not a
// string is left out. A missing sender does cost it. Leading slashes are all removed, so "//x" is
// the command x and "/ x" a command with an empty name.
TEST(ViberCallbacks, OnlyTextMessagesBecomeMessages) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"event":"message","message_token":5,"sender":{"id":"u1","name":"Ann","avatar":"a"},
          "message":{"type":"text","text":"hi","tracking_data":"t"}})",
       "5|u1|Ann|Text(hi)|sender_avatar=a|sender_id=u1|tracking_data=t"},
      {R"({"event":"message","message_token":-5,"sender":{"avatar":""},
          "message":{"type":"text","text":"/agent  coder  now","tracking_data":3}})",
       "||Unknown|Command { name: agent, args: [coder, now] }|sender_id="},
      {R"({"event":"message","message_token":1.5,"sender":{"id":"u"},
          "message":{"type":"text","text":"//x"}})",
       "|u|Unknown|Command { name: x, args: [] }|sender_id=u"},
      {R"({"event":"message","sender":{"id":"u"},"message":{"type":"text","text":"/ x"}})",
       "|u|Unknown|Command { name: , args: [x] }|sender_id=u"},
      {R"({"event":"message","sender":{"id":"u"},"message":{"type":"picture","text":"p"}})",
       "none"},
      {R"({"event":"conversation_started","sender":{"id":"u"}})", "none"},
      {R"({"event":"message","message":{"type":"text","text":"no sender"}})", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(read_viber_callback(json::parse(c.body))), c.message) << c.body;
}

// The signature is the HMAC-SHA256 of the exact bytes of the body, keyed with the token, in
// lower-case hex. It has to stay the second header, because the table below picks it by its index.
std::vector<base::HttpHeader> signed_for(const std::string& token, const std::string& body) {
  return {{"Content-Type", "application/json"},
          {"X-Viber-Content-Signature", hex_lower(hmac_sha256(token, body))}};
}

TEST(ViberAdapterTest, SignedFreshCallbacksArriveOnceAndRepliesGoOutInPieces) {
  // Atomic, since the fake's handler reads them while the test changes them. They are declared
  // before the server, which holds references to them.
  std::atomic<int> send_status{0};
  std::atomic<int> http_status{200};
  FakeHttpServer api([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/pa/get_account_info") {
      // The answer has no name, which is why the log is expected to say "Viber Bot".
      c.respond(200, "", R"({"status":0})");
    } else if (r.target == "/pa/set_webhook") {
      c.respond(200, "", R"({"status":0})");
    } else {
      // Viber can refuse in two ways, by HTTP status or by a status other than 0 in the body of a
      // 200, and the two variables switch them separately.
      c.respond(http_status, "",
                http_status == 200
                    ? json{{"status", send_status.load()}, {"status_message", "x"}}.dump()
                    : "nope");
    }
  });
  ViberSettings settings;
  settings.api_base = api.url("");
  base::LogCapture logs;
  // The trailing slashes are cut from the address that is registered. Port 0 lets the system
  // choose one, so the test has to ask for the bound port before it can post.
  ViberAdapter adapter(extensions::SecretText("vtok"), "https://bot.example/viber/webhook//", 0,
                       settings);
  EXPECT_EQ(adapter.webhook_url(), "https://bot.example/viber/webhook");
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Viber adapter authenticated as Viber Bot"));
  // The token is checked first, as request 0, and the webhook is registered next, as request 1.
  auto registration = json::parse(api.requests()[1].body);
  EXPECT_EQ(registration["url"], "https://bot.example/viber/webhook");
  EXPECT_EQ(registration["event_types"].size(), 7u);
  EXPECT_EQ(api.requests()[0].header("X-Viber-Auth-Token"), "vtok");
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);

  const std::string body = json{{"event", "message"},
                                {"timestamp", base::now_unix_millis()},
                                {"message_token", 9},
                                {"sender", {{"id", "u1"}, {"name", "Ann"}}},
                                {"message", {{"type", "text"}, {"text", "hello"}}}}
                               .dump();
  // One hour old, 3,600,000 milliseconds, and correctly signed, so its age is the only reason left
  // to refuse it.
  const std::string stale = json{{"event", "message"},
                                 {"timestamp", base::now_unix_millis() - 3600000},
                                 {"sender", {{"id", "u1"}}},
                                 {"message", {{"type", "text"}, {"text", "old"}}}}
                                .dump();
  auto forged = signed_for("other", body);
  // The refused posts with the good body come before the signed one, which must still count as
  // new. The replay is answered 200 like the first; that it is not delivered shows only in the
  // stream below. The oversized body, 2 MiB of spaces, carries a signature of another body and
  // still gets 413 and not 401, so the size is judged before the signature.
  struct Case {
    const char* what;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
  } cases[] = {
      {"unsigned", body, {{"Content-Type", "application/json"}}, 401},
      {"badly signed", body, forged, 401},
      {"stale", stale, signed_for("vtok", stale), 401},
      {"wrong content type",
       body,
       {{"X-Viber-Content-Signature", signed_for("vtok", body)[1].value}},
       415},
      {"signed", body, signed_for("vtok", body), 200},
      {"replayed", body, signed_for("vtok", body), 200},
      {"oversized", std::string(2 << 20, ' '), signed_for("vtok", body), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(port, "POST", "/viber/webhook", c.body, c.headers).status, c.status) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(describe(*message), "9|u1|Ann|Text(hello)|sender_id=u1");
  // Timed out and not closed: nothing more has come from the other six posts, and the stream is
  // still open.
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  const auto before = api.requests().size();
  // 7001 characters go out as 7000 and 1, which makes two requests.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(7001, 'x'))));
  send_status = 3;
  // A refusal inside a 200 is only logged: the call succeeds and the second piece is posted as
  // well, for four requests so far.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(7001, 'x'))));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Viber send_message API error: x"));
  send_status = 0;
  http_status = 400;
  // A refused image is logged too and does not fail the call. This is the fifth request.
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"http://i", {}}}));
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "Viber image send error 400 Bad Request: nope"));
  http_status = 500;
  // For text the HTTP status does fail the call. The voice message is sent as the fixed
  // replacement text and makes the sixth request.
  EXPECT_EQ(error_of(adapter.send(message->sender, ChannelContent{ChannelContent::Voice{"v", 1}})),
            "Viber send_message error 500 Internal Server Error: nope");
  auto requests = api.requests();
  // Two pieces, two pieces, the image and the replacement make six. The indexes below rest on this
  // order.
  ASSERT_EQ(requests.size(), before + 6);
  auto first = json::parse(requests[before].body);
  EXPECT_EQ(first["receiver"], "u1");
  EXPECT_EQ(first["text"].get<std::string>().size(), 7000u);
  EXPECT_EQ(first["sender"], (json{{"name", "VelmirOS"}}));
  EXPECT_EQ(first["tracking_data"], "velmiros");
  auto picture = json::parse(requests[before + 4].body);
  EXPECT_EQ(picture["type"], "picture");
  EXPECT_EQ(picture["text"], "");
  EXPECT_EQ(picture["media"], "http://i");
  EXPECT_EQ(json::parse(requests[before + 5].body)["text"], "(Unsupported content type)");

  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Viber adapter shutting down"));
}

// The adapter is started four times, so a failed start must leave it fit for another. The body of
// the account's answer changes between the calls and decides how far each one gets.
TEST(ViberAdapterTest, ARefusedTokenOrRegistrationFailsTheStart) {
  std::string account = R"({"status":0,"name":"Bot"})";
  FakeHttpServer api([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.target == "/pa/get_account_info") {
      // The value "401" serves both as the switch for the status and as the body, which is why the
      // last error ends in it.
      c.respond(account == "401" ? 401 : 200, "", account);
    } else {
      c.respond(200, "", R"({"status":2,"status_message":"bad url"})");
    }
  });
  ViberSettings settings;
  settings.api_base = api.url("");
  ViberAdapter adapter(extensions::SecretText("t"), "", 0, settings);
  // The token passes here, and the start fails one step later, at the registration.
  EXPECT_EQ(error_of(adapter.start()), "Viber set_webhook error: bad url");
  account = R"({"status":1})";
  EXPECT_EQ(error_of(adapter.start()), "Viber API error: unknown error");
  // The status has to be the integer 0; 0.0 is a float in JSON and is treated as a failure.
  // Without a message in the answer the text is "unknown error".
  account = R"({"status":0.0})";
  EXPECT_EQ(error_of(adapter.start()), "Viber API error: unknown error");
  account = "401";
  EXPECT_EQ(error_of(adapter.start()), "Viber authentication failed 401 Unauthorized: 401");
  // After the failed starts no listener is left open.
  EXPECT_EQ(adapter.bound_port(), 0);
}

}  // namespace
}  // namespace velmiros::channels
