// The Messenger adapter: the handshake and the messaging events as tables, and the adapter
// against a loopback fake of the Graph API with signed, unsigned, badly signed, stale, replayed
// and oversized deliveries posted to its own listener; replies in pieces, images and typing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/channels/messenger/messenger_adapter.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "webhook_post.hpp"

namespace velmiros::channels {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using testing::call;
using testing::error_of;

// An alternative not listed here prints as "?", so a value stored with an unexpected type shows up
// as a mismatch in the row.
std::string meta_text(const MetadataValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (std::holds_alternative<std::nullptr_t>(value)) return "null";
  return "?";
}

// Prints all metadata in the map's key order, so a row fails on an extra key as well as on a
// missing one. The leading fields are empty when the event has no mid or sender.
std::string describe(const std::optional<ChannelMessage>& m) {
  if (!m) return "none";
  std::string out =
      m->platform_message_id + "|" + m->sender.platform_id + "|" + content_debug_text(m->content);
  for (const auto& [key, value] : m->metadata) out += "|" + key + "=" + meta_text(value);
  return out;
}

TEST(MessengerWebhook, TheHandshakeNeedsSubscribeAndTheExactToken) {
  // The challenge is optional and is echoed as the body; without it the answer is still 200. Mode
  // and token are compared exactly, so a capital S or a trailing space gives 403.
  struct Case {
    std::map<std::string, std::string, std::less<>> query;
    int status;
    const char* body;
  } cases[] = {
      {{{"hub.mode", "subscribe"}, {"hub.verify_token", "vt"}, {"hub.challenge", "42"}}, 200, "42"},
      {{{"hub.mode", "subscribe"}, {"hub.verify_token", "vt"}}, 200, ""},
      {{{"hub.mode", "Subscribe"}, {"hub.verify_token", "vt"}}, 403, ""},
      {{{"hub.mode", "subscribe"}, {"hub.verify_token", "vt "}}, 403, ""},
      {{}, 403, ""},
  };
  for (const auto& c : cases) {
    auto answer = verify_messenger_webhook(c.query, "vt");
    EXPECT_EQ(answer.status, c.status) << c.query.size();
    EXPECT_EQ(answer.body, c.body);
  }
  // An empty configured token does not match a query that carries no token at all.
  EXPECT_EQ(verify_messenger_webhook({{"hub.mode", "subscribe"}}, "").status, 403);
  // Form decoding turns "+" into a space and "%21" into "!". One escape that is not hexadecimal,
  // such as %zz, fails the whole query and not just its own value.
  EXPECT_EQ(query_values("/webhook?hub.mode=subscribe&hub.challenge=a+b%21")->at("hub.challenge"),
            "a b!");
  EXPECT_FALSE(query_values("/webhook?hub.challenge=%zz"));
}

TEST(MessengerWebhook, EventsBecomeMessagesUnlessEchoesOrWithoutText) {
  // Fields of the wrong type are treated as missing: the timestamps -3 and 1.5 become 0, and a
  // numeric payload leaves no quick_reply_payload key. An nlp object yields a key only if it has
  // entities, even when they are null. Leading slashes are all stripped, so "//x" is the command
  // x. Only spaces separate arguments, so a tab stays inside the name.
  struct Case {
    const char* event;
    const char* message;
  } cases[] = {
      {R"({"sender":{"id":"u1"},"recipient":{"id":"p1"},"timestamp":17,
          "message":{"mid":"m1","text":"hi","quick_reply":{"payload":"Q"},"nlp":{"entities":null}}})",
       "m1|u1|Text(hi)|nlp_entities=null|quick_reply_payload=Q|recipient_id=p1|sender_id=u1|"
       "timestamp=17"},
      {R"({"message":{"text":"/name  a b  c","is_echo":false,"quick_reply":{"payload":1},"nlp":{}},
          "timestamp":-3})",
       "||Command { name: name, args: [a, b, c] }|recipient_id=|sender_id=|timestamp=0"},
      {R"({"message":{"text":"//x"},"timestamp":1.5})",
       "||Command { name: x, args: [] }|recipient_id=|sender_id=|timestamp=0"},
      {R"({"message":{"text":"/"}})",
       "||Command { name: , args: [] }|recipient_id=|sender_id=|timestamp=0"},
      {R"({"message":{"text":"/name\tword"}})",
       "||Command { name: name\tword, args: [] }|recipient_id=|sender_id=|timestamp=0"},
      {R"({"message":{"text":"a /b"}})", "||Text(a /b)|recipient_id=|sender_id=|timestamp=0"},
      {R"({"message":{"text":"echo","is_echo":true}})", "none"},
      {R"({"message":{"text":""}})", "none"},
      {R"({"message":{}})", "none"},
      {R"({"postback":{}})", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_messaging_event(json::parse(c.event))), c.message) << c.event;

  // Four messages over two entries check that the order of entries and of messages within them is
  // kept; the third entry has no messaging list and is passed over.
  auto delivery = json::parse(R"({"object":"page","entry":[
      {"messaging":[{"message":{"mid":"1","text":"a"}},{"message":{"mid":"2","text":"b"}}]},
      {"messaging":[{"message":{"mid":"3","text":"c"}},{"message":{"mid":"4","text":"d"}}]},
      {"changes":[]}]})");
  std::string order;
  for (const auto& m : messenger_delivery_messages(delivery)) order += m.platform_message_id;
  EXPECT_EQ(order, "1234");
  delivery["object"] = "user";
  EXPECT_TRUE(messenger_delivery_messages(delivery).empty());
}

TEST(MessengerAdapterTest, SignedFreshDeliveriesArriveOnceAndRepliesGoToTheSendApi) {
  // Atomic because the server's handler reads it while the test body changes it between sends.
  std::atomic<int> status{200};
  FakeHttpServer api([&](const FakeHttpServer::Request& r, FakeHttpServer::Connection& c) {
    if (r.method == "GET") {
      // The name is a number on purpose: a profile name that is not a string makes the adapter log
      // "Messenger Bot" instead.
      c.respond(200, "", R"({"name":7})");
    } else {
      c.respond(status, "", status == 200 ? "{}" : "refused");
    }
  });
  MessengerSettings settings;
  settings.graph_api_base = api.url("/v18.0");
  base::LogCapture logs;
  // The "&" in the page token shows whether it is escaped: it must go out as p%26t, since a bare
  // "&" would end the query value after "p". Port 0 lets the system pick a free port, which
  // wait_bound reads back.
  MessengerAdapter adapter(extensions::SecretText("p&t"), extensions::SecretText("vt"),
                           extensions::SecretText("app-secret"), 0, settings);
  auto stream = adapter.start();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_TRUE(
      logs.contains(base::LogLevel::info, "Messenger adapter authenticated as Messenger Bot"));
  EXPECT_EQ(api.requests()[0].target, "/v18.0/me?access_token=p%26t");
  const auto port = testing::wait_bound(adapter);
  ASSERT_NE(port, 0);

  // The time sits on the entry, in milliseconds, and is what the stale case is judged by.
  auto delivery = [](std::int64_t time, const char* mid) {
    return json{
        {"object", "page"},
        {"entry",
         {{{"time", time},
           {"messaging",
            {{{"sender", {{"id", "u1"}}}, {"message", {{"mid", mid}, {"text", "hello"}}}}}}}}}}
        .dump();
  };
  // The signature is an HMAC-SHA256 over the exact bytes of the body, in lower-case hex after
  // "sha256=". The body must therefore be serialized once and sent unchanged.
  auto signed_for = [](const std::string& secret, const std::string& body) {
    return std::vector<base::HttpHeader>{
        {"Content-Type", "application/json"},
        {"X-Hub-Signature-256", "sha256=" + hex_lower(hmac_sha256(secret, body))}};
  };
  // Built once and shared by the unsigned, badly signed, signed and replayed cases, so that only
  // the headers and the order tell them apart.
  const std::string body = delivery(base::now_unix_millis(), "m1");
  // 3600000 ms is one hour back, and the signature is correct, so only the age can be the reason
  // for refusal.
  const std::string stale = delivery(base::now_unix_millis() - 3600000, "m0");
  // The order of rows matters. The two refused copies of m1 come before the good one, which shows
  // that a refused delivery does not count as seen. The replay is answered 200 like the original
  // and differs only in giving no message. The oversized body of 2097152 bytes carries a signature
  // made for another body, yet gets 413 and not 401, so its size is checked before its signature.
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
    std::vector<base::HttpHeader> headers;
    long status;
    std::string answer;
  } cases[] = {
      {"handshake",
       "GET",
       "/webhook?hub.mode=subscribe&hub.verify_token=vt&hub.challenge=c7",
       "",
       {},
       200,
       "c7"},
      {"wrong handshake", "GET", "/webhook?hub.mode=subscribe&hub.verify_token=x", "", {}, 403, ""},
      {"bad query",
       "GET",
       "/webhook?hub.mode=%zz",
       "",
       {},
       400,
       "Failed to deserialize query string"},
      {"PUT", "PUT", "/webhook", "", {}, 405, "Method Not Allowed"},
      {"unsigned",
       "POST",
       "/webhook",
       body,
       {{"Content-Type", "application/json"}},
       401,
       "Invalid signature"},
      {"badly signed", "POST", "/webhook", body, signed_for("other", body), 401,
       "Invalid signature"},
      {"stale", "POST", "/webhook", stale, signed_for("app-secret", stale), 401,
       "Request timestamp outside the accepted window"},
      {"signed", "POST", "/webhook", body, signed_for("app-secret", body), 200, ""},
      {"replayed", "POST", "/webhook", body, signed_for("app-secret", body), 200, ""},
      {"oversized", "POST", "/webhook", std::string(2 << 20, ' '), signed_for("app-secret", body),
       413, "Payload Too Large"},
  };
  for (const auto& c : cases) {
    auto answer = call(port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.answer) << c.what;
  }
  auto message = (*stream)->recv(10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->platform_message_id, "m1");
  // No second message within 200ms means that the replayed, stale and badly signed deliveries were
  // all kept out of the stream.
  EXPECT_EQ((*stream)->recv(200ms).error(), base::WaitError::timed_out);

  // Leaves out the requests made by start(), so the indexes below count from the first send: two
  // text pieces, a refused image and its caption, typing, an image without caption, and the
  // unsupported notice, seven in all.
  const auto before = api.requests().size();
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent::text(std::string(2001, 'x'))));
  // From here the fake refuses. A refused image is only logged and its caption is still sent; the
  // error returned is the one from the caption's own request, hence "Send API error" and not
  // "image send error".
  status = 400;
  ASSERT_TRUE(
      adapter.send(message->sender, ChannelContent{ChannelContent::Image{"http://i", "cap"}})
          .error()
          .text()
          .starts_with("Messenger Send API error 400 Bad Request: refused"));
  EXPECT_TRUE(
      logs.contains(base::LogLevel::warn, "Messenger image send error 400 Bad Request: refused"));
  // Still under status 400: a refused typing signal is not reported as a failure.
  EXPECT_TRUE(adapter.send_typing(message->sender));
  status = 200;
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Image{"http://i", ""}}));
  ASSERT_TRUE(adapter.send(message->sender, ChannelContent{ChannelContent::Location{1, 2}}));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), before + 7);
  EXPECT_EQ(requests[before].target, "/v18.0/me/messages?access_token=p%26t");
  EXPECT_EQ(json::parse(requests[before].body),
            (json{{"recipient", {{"id", "u1"}}},
                  {"message", {{"text", std::string(2000, 'x')}}},
                  {"messaging_type", "RESPONSE"}}));
  EXPECT_EQ(json::parse(requests[before + 1].body)["message"]["text"], "x");
  EXPECT_EQ(json::parse(requests[before + 2].body)["message"]["attachment"]["payload"],
            (json{{"url", "http://i"}, {"is_reusable", true}}));
  EXPECT_EQ(json::parse(requests[before + 3].body)["message"]["text"], "cap");
  EXPECT_EQ(json::parse(requests[before + 4].body),
            (json{{"recipient", {{"id", "u1"}}}, {"sender_action", "typing_on"}}));
  EXPECT_TRUE(json::parse(requests[before + 5].body)["message"].contains("attachment"));
  EXPECT_EQ(json::parse(requests[before + 6].body)["message"]["text"],
            "(Unsupported content type)");

  ASSERT_TRUE(adapter.stop());
  EXPECT_EQ((*stream)->recv(10s).error(), base::WaitError::closed);
  EXPECT_TRUE(logs.contains(base::LogLevel::info, "Messenger adapter shutting down"));
  // The token is part of each request's URL, so an error text that quoted the URL would carry it
  // into the log.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("p&t"), std::string::npos) << record.message;
  }
}

TEST(MessengerAdapterTest, StartFailsWithoutTheAppSecretOrWithARefusedPageToken) {
  FakeHttpServer api([](const FakeHttpServer::Request&, FakeHttpServer::Connection& c) {
    c.respond(401, "", "bad token");
  });
  MessengerSettings settings;
  settings.graph_api_base = api.url("");
  // The API would refuse this page token too, so getting the app secret's text shows that the
  // secret is checked before any token is tried.
  MessengerAdapter no_secret(extensions::SecretText("p"), extensions::SecretText("v"),
                             extensions::SecretText(""), 0, settings);
  EXPECT_EQ(error_of(no_secret.start()),
            "Messenger app secret missing: webhook deliveries cannot be verified");
  MessengerAdapter refused(extensions::SecretText("p"), extensions::SecretText("v"),
                           extensions::SecretText("s"), 0, settings);
  EXPECT_EQ(error_of(refused.start()),
            "Messenger authentication failed 401 Unauthorized: bad token");
}

}  // namespace
}  // namespace velmiros::channels
